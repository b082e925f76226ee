#pragma once
// The tray's client of NOVIQService (CLIENT_TYPE 7): the connection cycle on
// the service's port table, the receive thread and what it does with each
// message, and the senders. One object per process holds what the protocol
// keeps as globals; the main window drives it from its timers.
#include <json/json.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/protocol.h"
#include "platform/socket.h"
#include "platform/wintypes.h"

namespace platform {
class Event;
}

namespace tray {

// Connection states.
constexpr int kStateNone = 0;
constexpr int kStateConnecting = 1;
constexpr int kStateAcknowledged = 2;
constexpr int kStateFailed = 3;
constexpr int kStateEnded = 4;
constexpr int kStateRunning = 5;

constexpr int kMaxListItems = 20;

struct TrayDeviceData {
  uint32_t EYE_TRACK_STATUS = 0, SN = 0, Y6_STATUS = 0, Y6_MODE = 0, Y6_SUPPORT = 0, SUPPORT_MODE = 0;
  std::string UUID;
};

struct TrayStatusWords {
  // Before the first 82 or 83: hardware mode bits all set, so not 3D.
  uint32_t STATUS_0 = 0xFF01, STATUS_1 = 0, STATUS_CHANGE_FLAGS = 0, PLUGIN_DEVICE_STATUS = 0;
};

struct ServerItemList {
  bool fresh = false;
  uint32_t count = 0;
  std::string current;
  std::array<std::string, kMaxListItems> names;
};

struct Tray3DModeRequest {
  uint32_t OPTION = 0, Y6ENABLE = 0, MODE = 0, FOCUS_DEPTH = 0, IS2D = 0;
};

struct TrayOnOffRequest {
  uint32_t ON_OFF_OPTION = 0, CONFIG = 0, DELAY_TIME = 0;
};

// What the client needs from its surroundings; tests replace the parts.
struct ClientEnv {
  // Posts a window message to the main window; called from any thread.
  std::function<void(unsigned message)> post;
  // The active console session (0xFFFFFFFF: none).
  std::function<DWORD()> activeSession;
  // The service's port table.
  std::array<uint16_t, NQS_PORT_COUNT> ports{NQS_PORTS[0], NQS_PORTS[1], NQS_PORTS[2]};
  // Whether the program listening at the other end of a new connection may be
  // the service; empty: the service's program of the installation folder.
  std::function<bool(const platform::TcpConnection&)> isService;
  // Time the registration acknowledgement may take.
  DWORD ackWaitMs = 200;
};

// The peer check on this machine: the listener runs NOVIQService of the
// installation folder.
bool PeerIsService(const platform::TcpConnection& connection);

class TrayTcpClient {
 public:
  explicit TrayTcpClient(ClientEnv env);
  // Ends the connection threads (the program itself never waits for them).
  ~TrayTcpClient();
  TrayTcpClient(const TrayTcpClient&) = delete;
  TrayTcpClient& operator=(const TrayTcpClient&) = delete;

  // 0 thread started, -1 thread not created, -2 no or another console session.
  int StartConnectTCPServer();
  int GetConnectState() const;
  void SetConnectState(int state);
  // Sets `to` only while the state is `from`.
  bool ExchangeConnectState(int from, int to);
  std::shared_ptr<platform::TcpConnection> GetServerSocket() const;

  // Senders: 0 sent, -1 every attempt failed (or no socket).
  int SendBroadcastMode(int broadcast, int statistics, int show3d);
  int SendStatAction(const std::string& action, const std::string& value);
  int AskPlatformList();
  int AskEyeTrackModuleList();
  int AskEyeTrackCameraList();
  int AskSelectPlatform();
  int AskSelectEyeTrackModule();
  int AskSelectEyeTrackCamera();
  int SendLogDebugSetting(uint32_t word);
  int SendRestartWord();
  int Send3DMode();
  int AskStatusWords();
  int TurnEyeTrack();
  int Turn3DFilm();
  int AskDeviceStatus();
  int SendElacOption(int enable, int mode);

  // Handles one received object; replies go to `from` (may be null).
  void OnServerMessage(const Json::Value& msg, const std::shared_ptr<platform::TcpConnection>& from);

  // Copies of what the receive thread stores, each read under its lock.
  TrayDeviceData DeviceData() const;
  TrayStatusWords StatusWords() const;
  void SeedStatusWords();
  ServerItemList PlatformList() const;
  ServerItemList EyeTrackModuleList() const;
  ServerItemList EyeTrackCameraList() const;
  // A list whose fresh flag is set, with the flag cleared; false when the
  // flag is clear (the list was taken since it arrived).
  bool TakeFreshPlatformList(ServerItemList* out);
  bool TakeFreshEyeTrackModuleList(ServerItemList* out);
  bool TakeFreshEyeTrackCameraList(ServerItemList* out);
  // The Status page's code holder: the page start fills it from the main
  // dialog's status code; SERVER_MSG 106 writes PLATFORM_STATUS into it.
  std::atomic<uint16_t> statusCode{0};
  // The word of the last SERVER_MSG 109 from a debug tool.
  std::atomic<uint32_t> debugWord{0};

  // Request records and selection texts: written and sent on the UI thread.
  Tray3DModeRequest modeRequest;
  TrayOnOffRequest eyeTrackRequest;
  TrayOnOffRequest filmRequest;
  std::string selectedPlatform, selectedModule, selectedCamera;

  // Ends the current connection and waits for its threads.
  void Stop();

 private:
  struct Attempt;
  int ConnectTCPServer();
  int ConnectToServer(const std::shared_ptr<platform::Event>& ack, std::shared_ptr<Attempt>* attempt);
  void Handle(const Json::Value& msg, const std::shared_ptr<platform::TcpConnection>& from, platform::Event* ack);
  void TcpRecvThread(std::shared_ptr<Attempt> attempt);
  void DeInitTcpClient(Attempt& attempt);
  int NoticeClientType(platform::TcpConnection& socket);
  int Send(const Json::Value& msg, int attempts);
  static int SendJsonToServer(const Json::Value& msg, platform::TcpConnection* socket, int attempts);
  bool TakeFresh(ServerItemList* list, ServerItemList* out);
  void StoreList(const Json::Value& msg, const char* numKey, const char* currentKey, const char* prefix,
                 ServerItemList* list);
  void Post(unsigned message) const;

  ClientEnv env_;
  DWORD rememberedSession_ = 0xFFFFFFFF;
  bool sessionRemembered_ = false;
  int portIdx_ = 0;

  mutable std::mutex csServerSocket_;
  std::shared_ptr<platform::TcpConnection> serverSocket_;
  mutable std::mutex csConnectState_;
  int connectState_ = kStateNone;
  mutable std::mutex csDeviceData_;
  TrayDeviceData deviceData_;
  // The status words and the lists are written by the receive thread and read
  // by the UI thread: each read takes a whole copy under this lock.
  mutable std::mutex csLists_;
  TrayStatusWords statusWords_;
  ServerItemList platforms_, modules_, cameras_;

  std::mutex threadLock_;
  std::thread connectThread_;
  std::shared_ptr<Attempt> current_;  // guarded by threadLock_
  std::atomic<bool> stopping_{false};
};

}  // namespace tray
