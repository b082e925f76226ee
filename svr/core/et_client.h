// The loopback keep-eye-tracking client: with ET_KEEP_RUNNING 1 the service is a
// client of itself (CLIENT_TYPE 8) that asks for eye tracking whenever no
// module program runs, so the module lifecycle keeps one running.
#pragma once

#include <json/json.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "common/protocol.h"
#include "platform/event.h"
#include "platform/socket.h"
#include "platform/wintypes.h"

struct ETClientSettings {
  std::array<uint16_t, NQS_PORT_COUNT> ports{NQS_PORTS[0], NQS_PORTS[1], NQS_PORTS[2]};
  DWORD startDelayMs = 30000;
  DWORD requestPeriodMs = 50000;
  DWORD ackWaitMs = 5000;
  DWORD connectPauseMs = 100;
  DWORD settleMs = 5;
  // Waits ms, or less once `wake` (may be null) is set. false ends the client
  // (tests only; the service's never does).
  std::function<bool(DWORD ms, platform::Event* wake)> wait;
  std::function<bool()> moduleRunning;
};

// The service's settings: the real port table, the delays above, sleeping, and
// the module-running flag of the state store.
ETClientSettings ServiceETClientSettings();

// One client. Its connection has one owner: only DeInitTcpClient closes it,
// after the receive thread has ended, so no late send can reach a descriptor
// number that was given to another connection.
struct ETClientState {
  explicit ETClientState(ETClientSettings s) : settings(std::move(s)) {}
  ~ETClientState();
  ETClientState(const ETClientState&) = delete;
  ETClientState& operator=(const ETClientState&) = delete;

  ETClientSettings settings;
  int portIndex = 0;
  std::shared_ptr<platform::TcpConnection> conn;
  std::thread recvThread;
  platform::Event ack{true, false};
  std::atomic<int> ackStatus{0};  // ACTION_STATUS of the last acknowledgement
  std::atomic<bool> lost{false};
  platform::Event lostEvent{false, false};
};

// 0 once the service acknowledged the registration with 0 or 1; -1 when no port
// took the connection or the service refused the registration (-1, -3).
int ETClient_Init(ETClientState& c);
// 0 the registration was sent, -1 no connection, -2 no receive thread.
int ETClient_Connect(ETClientState& c);
void DeInitTcpClient(ETClientState& c);
int ETClient_SendNotice(ETClientState& c);
int ETClient_TurnEyeTrack(ETClientState& c, bool on);
// Sends the message with its NUL, up to `attempts` times until one passes.
int ETClient_SendJson(const Json::Value& msg, platform::TcpConnection& socket, int attempts);
void ClientRecvThread(ETClientState& c, std::shared_ptr<platform::TcpConnection> socket);
void ETClient_HandleMessage(ETClientState& c, const Json::Value& msg, platform::TcpConnection& socket);

// NQClientThread's work: returns only when settings.wait says stop.
void NQClientLoop(ETClientState& c);
// Thread routine: never returns.
void NQClientThread();
