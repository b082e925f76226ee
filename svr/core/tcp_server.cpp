#include "core/tcp_server.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/protocol.h"
#include "core/dispatcher.h"
#include "core/broadcast.h"
#include "core/statistics.h"
#include "core/svr_registry.h"
#include "core/state_store.h"
#include "core/svr_log.h"
#include "platform/clock.h"
#include "platform/peer.h"
#include "platform/socket.h"

namespace {

using Guard = std::lock_guard<CritSec>;

constexpr int LISTEN_BACKLOG = 128;
constexpr int BIND_TRIES = 3;
constexpr uint32_t BIND_RETRY_MS = 100;
constexpr std::size_t RECV_BUFFER = 2048;
constexpr int SEND_FAILURE_LIMIT = 3;

std::atomic<uint32_t> g_sendTimeoutMs{CLIENT_SEND_TIMEOUT_MS};
std::atomic<uint16_t> g_listenPort{0};
std::atomic<bool> g_listenThreadOpen{false};

unsigned long long IdText(ConnId id) { return ConnIdValue(id); }

}  // namespace

// Hands one read to the connection's deframer, a NUL-terminated frame at a time.
// The JSON reader throws on input it refuses outright (nesting too deep for its
// stack limit): only that frame is dropped, and the stream goes on as after a NUL.
std::vector<Json::Value> FeedFrames(std::unique_ptr<NqsDeframer>& deframer, const char* data, std::size_t len,
                                    ConnId socket) {
  std::vector<Json::Value> messages;
  std::size_t begin = 0;
  while (begin < len) {
    const void* nul = std::memchr(data + begin, '\0', len - begin);
    const std::size_t end = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - data) + 1 : len;
    try {
      NqsDeframer::Result r = deframer->Feed(data + begin, end - begin);
      for (int i = 0; i < r.oversized; ++i) {
        LogPrint(1, "Client message over %u bytes dropped, socket=%llu\n",
                 static_cast<unsigned>(NQS_MAX_MESSAGE_BYTES), IdText(socket));
      }
      for (Json::Value& msg : r.messages) messages.push_back(std::move(msg));
    } catch (const std::exception& e) {
      LogPrint(1, "Client message dropped (%s), socket=%llu\n", e.what(), IdText(socket));
      deframer = std::make_unique<NqsDeframer>();
    }
    begin = end;
  }
  return messages;
}

namespace {

// Counts a send's outcome against the client: three failures in a row remove it.
void NoteSendResult(ConnId socket, bool sent) {
  bool removed = false;
  {
    Guard lock(g_csClients);
    if (sent) {
      ClientManage::ResetSendFailures(socket);
      return;
    }
    if (ClientManage::IncSendFailures(socket) == 0 &&
        ClientManage::GetSendFailures(socket) >= SEND_FAILURE_LIMIT) {
      ClientManage::DeleteClientInfo(socket);
      removed = true;
    }
  }
  if (removed) LogDebugPrint("Send error, close sock. \n");
}

}  // namespace

// ---------------------------------------------------------------------------

struct TcpServerConnection::Outbox {
  std::mutex mu;
  std::condition_variable wake;     // the sender: a frame or the close
  std::condition_variable drained;  // WaitSent: a frame went out
  std::deque<std::string> frames;
  std::size_t bytes = 0;
  ConnId socket = NO_CONN;
  uint32_t timeoutMs = CLIENT_SEND_TIMEOUT_MS;
  bool senderRunning = false;
  bool sending = false;  // a frame taken from the queue is in the socket
  bool closing = false;
  uint32_t closeTick = 0;
};

namespace {

// The sender of one connection: sends the queued frames in order, counting each
// outcome against the client. After the close it sends what is left until the
// send time-out has passed, then shuts the socket down.
void RunSender(std::shared_ptr<TcpServerConnection::Outbox> out, std::shared_ptr<platform::TcpConnection> tcp) {
  std::unique_lock<std::mutex> lock(out->mu);
  for (;;) {
    out->wake.wait(lock, [&] { return !out->frames.empty() || out->closing; });
    if (out->closing &&
        (out->frames.empty() || platform::TickCount32() - out->closeTick >= out->timeoutMs)) {
      break;
    }
    std::string frame = std::move(out->frames.front());
    out->frames.pop_front();
    out->bytes -= frame.size();
    out->sending = true;
    const ConnId socket = out->socket;
    const bool closing = out->closing;
    lock.unlock();
    int error = 0;
    const long sent = tcp->Send(frame.data(), frame.size(), &error);
    // A partial send (a time-out part way) leaves the stream cut: it is a failure.
    const bool ok = sent >= 0 && static_cast<std::size_t>(sent) == frame.size();
    if (!closing) NoteSendResult(socket, ok);
    lock.lock();
    out->sending = false;
    out->drained.notify_all();
  }
  out->frames.clear();
  out->bytes = 0;
  out->senderRunning = false;
  out->drained.notify_all();
  lock.unlock();
  tcp->Shutdown();
}

}  // namespace

QueueResult ServerConnection::Queue(std::string frame, ConnId) {
  return SendAll(frame.data(), frame.size()) ? QueueResult::kSent : QueueResult::kFailed;
}

bool ServerConnection::WaitSent(uint32_t) { return true; }

TcpServerConnection::TcpServerConnection(std::unique_ptr<platform::TcpConnection> tcp)
    : tcp_(std::move(tcp)), out_(std::make_shared<Outbox>()) {
  out_->timeoutMs = g_sendTimeoutMs.load();
  tcp_->SetSendTimeout(out_->timeoutMs);
}

TcpServerConnection::~TcpServerConnection() { Close(); }

void TcpServerConnection::Close() {
  std::lock_guard<std::mutex> lock(out_->mu);
  if (out_->closing) return;
  out_->closing = true;
  out_->closeTick = platform::TickCount32();
  if (out_->senderRunning) {
    out_->wake.notify_all();
  } else {
    tcp_->Shutdown();
  }
}

QueueResult TcpServerConnection::Queue(std::string frame, ConnId socket) {
  std::lock_guard<std::mutex> lock(out_->mu);
  if (out_->closing) return QueueResult::kFailed;
  bool partSent = false;
  if (out_->frames.empty() && !out_->sending) {
    // Nothing waits before it: what the socket takes now goes out from this
    // thread, and only a rest that does not fit waits for the sender. A frame
    // then wakes no thread, where a broadcast to many clients spent its time.
    int error = 0;
    const long sent = tcp_->TrySend(frame.data(), frame.size(), &error);
    if (sent < 0) return QueueResult::kFailed;
    if (static_cast<std::size_t>(sent) == frame.size()) return QueueResult::kSent;
    partSent = sent > 0;
    frame.erase(0, static_cast<std::size_t>(sent));
  }
  if (!out_->frames.empty() &&
      (out_->frames.size() >= CLIENT_QUEUE_FRAMES || out_->bytes + frame.size() > CLIENT_QUEUE_BYTES)) {
    return QueueResult::kFull;
  }
  if (!out_->senderRunning) {
    try {
      std::thread(RunSender, out_, tcp_).detach();
    } catch (const std::system_error&) {
      LogPrint(0, "Create sender thread for sock %llu Failure!\n", IdText(socket));
      if (partSent) {
        // The client has part of this frame: its stream is cut, so it ends.
        out_->closing = true;
        out_->closeTick = platform::TickCount32();
        tcp_->Shutdown();
      }
      return QueueResult::kFailed;
    }
    out_->senderRunning = true;
  }
  out_->socket = socket;
  out_->bytes += frame.size();
  out_->frames.push_back(std::move(frame));
  out_->wake.notify_one();
  return QueueResult::kQueued;
}

bool TcpServerConnection::WaitSent(uint32_t deadlineMs) {
  std::unique_lock<std::mutex> lock(out_->mu);
  while (out_->senderRunning && (!out_->frames.empty() || out_->sending)) {
    const int32_t left = static_cast<int32_t>(deadlineMs - platform::TickCount32());
    if (left <= 0) return false;
    out_->drained.wait_for(lock, std::chrono::milliseconds(left));
  }
  return out_->frames.empty() && !out_->sending;
}

bool TcpServerConnection::SendAll(const char* data, std::size_t len) {
  int error = 0;
  const long sent = tcp_->Send(data, len, &error);
  // A partial send (a time-out part way) leaves the stream cut: it is a failure.
  return sent >= 0 && static_cast<std::size_t>(sent) == len;
}

bool TcpServerConnection::FindPeer(uint32_t* pid, std::filesystem::path* program) const {
  platform::PeerProcess peer;
  if (!platform::FindPeerProcess(*tcp_, &peer)) return false;
  *pid = peer.pid;
  *program = peer.program;
  return true;
}

long TcpServerConnection::Receive(char* buf, std::size_t len, int* error) {
  return tcp_->Receive(buf, len, error);
}

void SetClientSendTimeout(uint32_t ms) { g_sendTimeoutMs.store(ms); }

uint16_t GetListenPort() { return g_listenPort.load(); }

// ---------------------------------------------------------------------------

int InitTcpServer() {
  {
    Guard lock(g_csClients);
    ClientManage::ClearAll();
  }
  {
    Guard lock(g_csRuntime);
    g_RuntimeState.faceState = 0;
  }
  try {
    std::thread(ListenThread).detach();
    g_listenThreadOpen = true;
  } catch (const std::system_error&) {
    LogPrint(0, "Could not create listen thread.return -1.\n");
    return -1;
  }
  try {
    std::thread(BroardcastThread).detach();
  } catch (const std::system_error&) {
    LogPrint(0, "Could not create broadcast thread.return -2.\n");
    return -2;
  }
  return 0;
}

void DeInitTcpServer() {
  // CloseListenThread: the thread keeps accepting until the process ends.
  if (g_listenThreadOpen.exchange(false)) LogPrint(1, "Thread ListenThread is destoryed.\n");
}

void ListenThread() {
  std::unique_ptr<platform::TcpListener> listener;
  int portIdx = 0;
  for (; portIdx < NQS_PORT_COUNT && !listener; ++portIdx) {
    for (int attempt = 0; attempt < BIND_TRIES; ++attempt) {
      int error = 0;
      listener = platform::TcpListener::Listen(NQS_PORTS[portIdx], LISTEN_BACKLOG, &error);
      if (listener) break;
      platform::SleepMs(BIND_RETRY_MS);
    }
  }
  if (!listener) {
    LogPrint(0, "Could not bind socket or create listener, maybe port error, Failure!\n");
    return;
  }
  --portIdx;
  const uint16_t port = NQS_PORTS[portIdx];
  WritePortIdx(static_cast<uint32_t>(portIdx));
  LogPrint(1, "NOVIQ listening thread working on port %d.\n", port);
  g_listenPort = port;
  if (platform::Event* e = g_WakeupInitClient.load()) e->Reset();
  AddStatAction("PORT", std::to_string(port));

  for (;;) {
    int error = 0;
    std::unique_ptr<platform::TcpConnection> tcp = listener->Accept(&error);
    if (!tcp) {
      LogPrint(0, "Invalid client socket.\n");
      platform::SleepMs(BIND_RETRY_MS);  // a broken listener must not spin
      continue;
    }
    auto conn = std::make_shared<TcpServerConnection>(std::move(tcp));
    const ConnId id = NewConnId();
    int added;
    {
      // The slot exists before the thread looks for it.
      Guard lock(g_csClients);
      added = ClientManage::AddClientInfo(id, conn);
    }
    if (added != 0) {
      conn->Close();
      LogPrint(0, "Client info Array is full, client thread create failure.\n");
      continue;
    }
    try {
      std::thread(ClientThread, id, conn).detach();
    } catch (const std::system_error&) {
      LogPrint(0, "Create thread for sock %llu Failure!\n", IdText(id));
      Guard lock(g_csClients);
      ClientManage::DeleteClientInfo(id);
      continue;
    }
    SetStateEvent(g_WakeupInitClient);
  }
}

void ClientThread(ConnId socket, std::shared_ptr<TcpServerConnection> conn) {
  {
    Guard lock(g_csClients);
    if (ClientManage::HasSocket(socket) != 0) {
      // Evicted by a full table before it could start.
      conn->Close();
      LogPrint(0, "Client info Array is full, client thread create failure.\n");
      return;
    }
  }
  LogPrint(2, "Create ClientThread for socket(%llu) is OK.\n", IdText(socket));
  conn->Queue(std::string(NqsGreetingFrame()), socket);

  auto deframer = std::make_unique<NqsDeframer>();
  std::vector<char> buffer(RECV_BUFFER);
  for (;;) {
    int error = 0;
    const long n = conn->Receive(buffer.data(), buffer.size(), &error);
    if (n > 0) {
      for (Json::Value& msg : FeedFrames(deframer, buffer.data(), static_cast<std::size_t>(n), socket)) {
        DispatchClientMessage(std::move(msg), socket);
      }
      continue;
    }
    if (n < 0) {
      LogPrint(2, "Client receiving data %dth errcode=%d, socket=%llu\n", 1, error, IdText(socket));
    }
    // An error or a closed peer frees the slot, but only while it is still this
    // connection's (ids are never reused, so a newer connection is never hit).
    {
      Guard lock(g_csClients);
      if (ClientManage::HasSocket(socket) == 0) ClientManage::DeleteClientInfo(socket);
    }
    break;
  }
  LogPrint(2, "Thread %s is destoryed, Socket is %llu.\n", "ClientThread", IdText(socket));
}

// ---------------------------------------------------------------------------

std::shared_ptr<ServerConnection> FindServerConnection(ConnId socket) {
  std::shared_ptr<ClientConnection> c;
  {
    Guard lock(g_csClients);
    c = ClientManage::GetConnection(socket);
  }
  return std::dynamic_pointer_cast<ServerConnection>(c);
}

int SendJsonToClient(Json::Value msg, ConnId socket, bool registeredOnly) {
  return SendFrameToClient(NqsFrameMessage(msg), socket, registeredOnly);
}

int SendFrameToClient(const std::string& text, ConnId socket, bool registeredOnly) {
  std::shared_ptr<ServerConnection> conn;
  {
    Guard lock(g_csClients);
    int type = CLIENT_TYPE_UNKNOWN;
    const bool found = ClientManage::FindClientBySocket(&type, socket, 0, nullptr) == 0;
    if (registeredOnly && (!found || type == CLIENT_TYPE_UNKNOWN)) return -2;
    conn = std::dynamic_pointer_cast<ServerConnection>(ClientManage::GetConnection(socket));
  }
  // Handed over without any state lock held; a queued frame's outcome is the
  // connection sender's to count.
  const QueueResult r = conn ? conn->Queue(text, socket) : QueueResult::kFailed;
  switch (r) {
    case QueueResult::kQueued: return 0;
    case QueueResult::kFull: return -1;
    case QueueResult::kSent: NoteSendResult(socket, true); return 0;
    case QueueResult::kFailed: break;
  }
  NoteSendResult(socket, false);
  return -1;
}

bool FlushClientQueues(uint32_t ms) {
  std::vector<std::shared_ptr<ServerConnection>> conns;
  {
    Guard lock(g_csClients);
    for (const ClientInfo& c : g_ClientInfoArray) {
      if (auto sc = std::dynamic_pointer_cast<ServerConnection>(c.conn)) conns.push_back(std::move(sc));
    }
  }
  const uint32_t deadline = platform::TickCount32() + ms;
  bool all = true;
  for (const auto& c : conns) all = c->WaitSent(deadline) && all;
  return all;
}

int SendKeepAlive(int clientType, ConnId socket) {
  if (socket == NO_CONN) return -3;
  return SendJsonToClient(NqsNewMessage(NQS_MSG_KEEP_ALIVE, clientType), socket, true);
}

int SendTrayExit() {
  ConnId tray = NO_CONN;
  {
    Guard lock(g_csClients);
    if (ClientManage::FindClientByType(CLIENT_TYPE_TRAY, &tray, 0, nullptr) != 0) return -1;
  }
  SendJsonToClient(NqsNewMessage(NQS_MSG_TRAY_EXIT, CLIENT_TYPE_TRAY), tray, true);
  return 0;
}

// ---------------------------------------------------------------------------

int CountJsonObjects(const char* buffer, int length) {
  int n = 0;
  for (int i = 0; i < length; ++i) {
    if (buffer[i] == '{') ++n;
  }
  return n;
}

int FindNextJsonObject(const char* buffer, int length, int* position) {
  int pos = *position + 1;
  if (pos >= length) return -1;
  for (; pos < length; ++pos) {
    if (buffer[pos] == '{') {
      *position = pos;
      return 0;
    }
  }
  return -2;
}
