/*
 * Runs a loopback TCP client that keeps asking the server to have eye tracking on. NQClientLoop
 * connects through ETClient_Init, which tries ports until a registration answer arrives, and then
 * sends the turn-on request whenever the module is not running. Each connection has a receive
 * thread that answers greetings and keep-alives; it reports the registration through ack and a
 * dead connection through lost and lostEvent. DeInitTcpClient must join that thread before the
 * next connection is made, because both sides share one ETClientState.
 */
#include "core/et_client.h"

#include <string>
#include <system_error>

#include "common/log.h"
#include "core/state_store.h"
#include "platform/clock.h"

namespace {

constexpr DWORD CONNECT_TIMEOUT_MS = 5000;
constexpr int SEND_ATTEMPTS = 3;
constexpr std::size_t RECV_BUFFER_BYTES = 512;
constexpr int RECV_FAILURES_TO_END = 3;

Json::Value Message(int serverMsg) { return NqsNewMessage(serverMsg, CLIENT_TYPE_ETCLIENT); }

}  // namespace

// The wait always returns true here, so NQClientLoop never ends in the service; a wait that
// returns false is what stops it.
ETClientSettings ServiceETClientSettings() {
  ETClientSettings s;
  s.wait = [](DWORD ms, platform::Event* wake) {
    if (wake != nullptr) {
      wake->Wait(ms);
    } else {
      platform::SleepMs(ms);
    }
    return true;
  };
  s.moduleRunning = [] { return IsEyeTrackRunning() != 0; };
  return s;
}

// The receive thread holds a reference to this state, so it has to be joined before the members
// go.
ETClientState::~ETClientState() { DeInitTcpClient(*this); }

// Returns 0 at the first send that reports more than 0 bytes, and -1 when all attempts fail.
int ETClient_SendJson(const Json::Value& msg, platform::TcpConnection& socket, int attempts) {
  const std::string bytes = NqsFrameMessage(msg);
  for (int i = 0; i < attempts; ++i) {
    if (socket.Send(bytes.data(), bytes.size()) > 0) return 0;
  }
  return -1;
}

int ETClient_SendNotice(ETClientState& c) {
  LogPrint(2, "Send Notify Message 3.\n");
  if (!c.conn) return -1;
  return ETClient_SendJson(Message(NQS_MSG_NOTICE_CLIENT_TYPE), *c.conn, SEND_ATTEMPTS);
}

int ETClient_TurnEyeTrack(ETClientState& c, bool on) {
  if (!c.conn) return -1;
  Json::Value msg = Message(NQS_MSG_TURN_EYETRACK);
  msg[NQS_KEY_ON_OFF_OPTION] = on ? 1 : 0;
  return ETClient_SendJson(msg, *c.conn, SEND_ATTEMPTS);
}

void ETClient_HandleMessage(ETClientState& c, const Json::Value& msg, platform::TcpConnection& socket) {
  try {
    const NqsReader r(msg);
    const int type = r.ClientType();
    // Messages for CLIENT_TYPE_UNKNOWN pass too, but the registration answer below counts only
    // when addressed to this client's own type.
    if (type != CLIENT_TYPE_ETCLIENT && type != CLIENT_TYPE_UNKNOWN) return;
    switch (r.ServerMsg()) {
      case NQS_MSG_GET_CLIENT_TYPE:
        ETClient_SendJson(Message(NQS_MSG_CLIENT_TYPE), socket, 1);
        break;
      case NQS_MSG_CLIENT_TYPE_ACK:
        if (type == CLIENT_TYPE_ETCLIENT) {
          // Stored before the event is set, because ETClient_Init reads it as soon as its wait
          // ends.
          c.ackStatus = r.Int(NQS_KEY_ACTION_STATUS);
          c.ack.Set();
        }
        break;
      case NQS_MSG_KEEP_ALIVE:
        ETClient_SendJson(Message(NQS_MSG_KEEP_ALIVE_ACK), socket, 1);
        break;
      default:
        break;
    }
  } catch (const NqsMalformedMessage&) {
    // Dropped; the connection stays.
  }
}

// Owns a share of the connection, so the object outlives a reset of c.conn. The failures must come
// in a row: any received data starts the count again.
void ClientRecvThread(ETClientState& c, std::shared_ptr<platform::TcpConnection> socket) {
  NqsDeframer deframer;
  int failures = 0;
  char buf[RECV_BUFFER_BYTES];
  while (failures < RECV_FAILURES_TO_END) {
    const long n = socket->Receive(buf, sizeof buf);
    if (n <= 0) {
      ++failures;
      continue;
    }
    failures = 0;
    // One read may complete several messages or none, so the deframer lives as long as the
    // connection.
    for (const Json::Value& msg : deframer.Feed(buf, static_cast<std::size_t>(n)).messages) {
      if (msg.isObject()) ETClient_HandleMessage(c, msg, *socket);
    }
  }
  // The owner closes the connection; this thread only reports it gone.
  LogPrint(1, "Received 0 byte, exit Clientthread. \n");
  // Set before the event, so the loop it wakes already sees the connection as lost.
  c.lost = true;
  c.lostEvent.Set();
  LogPrint(1, "ClientRecvThread destoryed.\n");
}

int ETClient_Connect(ETClientState& c) {
  LogPrint(2, "Client current port index:%d\n", c.portIndex);
  // ETClient_Init may have moved the index past the last port; this wraps it.
  c.portIndex %= NQS_PORT_COUNT;
  std::unique_ptr<platform::TcpConnection> tcp;
  uint16_t port = 0;
  for (int i = 0; i < NQS_PORT_COUNT; ++i) {
    port = c.settings.ports[static_cast<std::size_t>(c.portIndex)];
    LogPrint(2, "ETCP is now connecting:%d \n", port);
    int error = 0;
    tcp = platform::ConnectTcp("127.0.0.1", port, &error, CONNECT_TIMEOUT_MS);
    if (tcp) break;
    LogPrint(0, "Client connect (%d) fail, ErrorCode=%d.\n", port, error);
    c.settings.wait(c.settings.connectPauseMs, nullptr);
    c.portIndex = (c.portIndex + 1) % NQS_PORT_COUNT;
  }
  if (!tcp) {
    LogPrint(0, "Client could NOT connect to NQServer after loop 3times.\n");
    return -1;
  }
  LogPrint(1, "Client connected on port %d\n", port);
  c.conn = std::move(tcp);
  // Cleared before the thread starts; afterwards it could wipe out a loss the new thread had just
  // reported.
  c.lost = false;
  c.lostEvent.Reset();
  c.ack.Reset();
  try {
    c.recvThread = std::thread(ClientRecvThread, std::ref(c), c.conn);
  } catch (const std::system_error&) {
    c.conn->Close();
    c.conn.reset();
    LogPrint(0, "Client create receive thread failure.\n");
    return -2;
  }
  c.settings.wait(c.settings.settleMs, nullptr);
  LogPrint(2, "Client connected ... wait Sync ACK.\n");
  // Drops an answer that came in during the pause, so ETClient_Init waits for one that arrives
  // after this point.
  c.ack.Reset();
  return ETClient_SendNotice(c);
}

// The order matters: the shutdown gets the thread out of Receive, the join waits for it, and only
// then is the connection closed. Without a connection or thread the steps are skipped, so repeated
// calls do no harm. It must not run on the receive thread, which cannot join itself.
void DeInitTcpClient(ETClientState& c) {
  if (c.conn) c.conn->Shutdown();
  if (c.recvThread.joinable()) c.recvThread.join();
  if (c.conn) {
    c.conn->Close();
    c.conn.reset();
    LogPrint(2, "DeInitTcpClient.\n");
  }
}

// A port that connects but does not answer in time is left for the next one, without limit. It
// gives up with -1 only when connecting or sending the notice fails, or the registration is
// refused.
int ETClient_Init(ETClientState& c) {
  c.portIndex = 0;
  c.ack.Reset();
  for (;;) {
    if (ETClient_Connect(c) != 0) {
      DeInitTcpClient(c);
      LogPrint(0, "Could not initialize  Client!\n");
      return -1;
    }
    if (c.ack.Wait(c.settings.ackWaitMs) == WAIT_OBJECT_0) {
      const int status = c.ackStatus.load();
      // 1 is success too: the answer to the greeting already registered type 8.
      if (status != 0 && status != 1) {
        LogPrint(0, "Client registration refused, ACTION_STATUS %d.\n", status);
        DeInitTcpClient(c);
        return -1;
      }
      LogPrint(1, "Client successfully connected.\n");
      return 0;
    }
    LogPrint(2, "Client Wait for Event timeout!\n");
    ++c.portIndex;
    DeInitTcpClient(c);
    LogPrint(2, "Client connect next port idx=%d!\n", c.portIndex);
  }
}

void NQClientLoop(ETClientState& c) {
  LogPrint(1, "Create NQClientThread OK.\n");
  bool connectedBefore = false;
  for (;;) {
    do {
      // The delay comes before every attempt, so it also paces retries and reconnections.
      if (!c.settings.wait(c.settings.startDelayMs, nullptr)) return;
    } while (ETClient_Init(c) != 0);
    LogPrint(2, "ETClient connected to svr.\n");
    // After a lost connection its request went with it: ask again at once, so
    // the module started for it is not closed.
    bool askNow = connectedBefore;
    connectedBefore = true;
    while (!c.lost) {
      if (askNow || !c.settings.moduleRunning()) {
        askNow = false;
        // A failed send is treated like a lost connection: leave the loop, tear down and connect
        // again.
        if (ETClient_TurnEyeTrack(c, true) != 0) break;
        LogPrint(2, "Keep Eyetracking ON.\n");
      }
      // Waiting on lostEvent ends the pause early when the connection drops.
      if (!c.settings.wait(c.settings.requestPeriodMs, &c.lostEvent)) return;
    }
    LogPrint(1, "ETClient lost the connection to svr, connecting again.\n");
    DeInitTcpClient(c);
  }
}

void NQClientThread() {
  // Static, so the state outlives the call and is shared by all calls; two threads must not run
  // this at once.
  static ETClientState client(ServiceETClientSettings());
  NQClientLoop(client);
}
