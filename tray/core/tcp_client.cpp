/*
 * Keeps the tray's TCP link to the local service and passes what arrives on to the tray.
 * StartConnectTCPServer() launches a connection thread, which tries the ports, starts a receive
 * thread per attempt and waits for the service's acknowledgement. The receive thread splits the
 * stream into JSON messages; Handle() answers them or stores their data under a lock and then
 * posts a window message, so the receiver of the post fetches the data through the getters. The
 * senders may run on other threads and use the socket the receive thread published last.
 */
#include "tray/tcp_client.h"

#include <cstdio>
#include <system_error>
#include <utility>

#include "common/log.h"
#include "common/registry.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/peer.h"
#include "platform/process.h"
#include "platform/session.h"
#include "tray/messages.h"

namespace tray {

namespace fs = std::filesystem;

// One connection attempt: the socket and the thread that reads it. The
// connection thread owns both: it alone closes the socket, once, after the
// receive thread has ended.
struct TrayTcpClient::Attempt {
  std::shared_ptr<platform::TcpConnection> socket;
  std::shared_ptr<platform::Event> ack;
  std::thread recv;
};

// Another program may hold the port, so the peer is identified by the program it runs, not by the
// port number.
bool PeerIsService(const platform::TcpConnection& connection) {
  return platform::PeerRunsProgram(connection, platform::InstallDir() / "NOVIQService");
}

TrayTcpClient::TrayTcpClient(ClientEnv env) : env_(std::move(env)) {
  // Both callbacks are later called without a check, so an environment that leaves them empty gets
  // the platform's versions here. An empty post is allowed, because Post() tests it.
  if (!env_.activeSession) env_.activeSession = [] { return platform::ActiveConsoleSessionId(); };
  if (!env_.isService) env_.isService = PeerIsService;
}

TrayTcpClient::~TrayTcpClient() { Stop(); }

void TrayTcpClient::Stop() {
  // Set before the lock is taken. ConnectToServer() publishes current_ under the same lock and
  // then reads the flag, so either this method finds the new socket or that one sees the stop; the
  // socket is shut down in both cases.
  stopping_ = true;
  std::thread worker;
  {
    std::lock_guard<std::mutex> lock(threadLock_);
    if (current_ && current_->socket) current_->socket->Shutdown();
    // The thread is moved out and joined after the lock is released, because the connection thread
    // takes threadLock_ itself and a join under the lock could deadlock. A second call finds
    // nothing to join.
    worker = std::move(connectThread_);
  }
  if (worker.joinable()) worker.join();
}

void TrayTcpClient::Post(unsigned message) const {
  if (env_.post) env_.post(message);
}

int TrayTcpClient::GetConnectState() const {
  std::lock_guard<std::mutex> lock(csConnectState_);
  return connectState_;
}

void TrayTcpClient::SetConnectState(int state) {
  std::lock_guard<std::mutex> lock(csConnectState_);
  connectState_ = state;
}

// Test and change happen under one lock, so of several callers expecting the same state just one
// gets true.
bool TrayTcpClient::ExchangeConnectState(int from, int to) {
  std::lock_guard<std::mutex> lock(csConnectState_);
  if (connectState_ != from) return false;
  connectState_ = to;
  return true;
}

// Returns a shared owner, so the connection object outlives a send in progress even if a new
// receive thread replaces serverSocket_. Null until a first receive thread has run.
std::shared_ptr<platform::TcpConnection> TrayTcpClient::GetServerSocket() const {
  std::lock_guard<std::mutex> lock(csServerSocket_);
  return serverSocket_;
}

// Returns 0 once the thread is started, -1 when stopping or when no thread could be created, and
// -2 when the session does not fit. A 0 says nothing about the connection; GetConnectState() tells
// how that went. Call it again only after the previous run has reached an end state, because the
// old thread is joined under threadLock_, which a running one still needs.
int TrayTcpClient::StartConnectTCPServer() {
  // The tray belongs to the console session the service started it in: it
  // connects only while that session is the active one.
  const DWORD session = env_.activeSession();
  if (session == platform::kNoConsoleSession) {
    SetConnectState(kStateEnded);
    return -2;
  }
  // The first call with a valid session fixes it for this object. If 1 was remembered and 2 is
  // active, the call ends with -2; once 1 is active again, a later call goes on.
  if (!sessionRemembered_) {
    rememberedSession_ = session;
    sessionRemembered_ = true;
  } else if (session != rememberedSession_) {
    SetConnectState(kStateEnded);
    return -2;
  }
  SetConnectState(kStateConnecting);
  std::lock_guard<std::mutex> lock(threadLock_);
  // The previous connection thread has set 3 or 4 and is on its way out.
  if (connectThread_.joinable()) connectThread_.join();
  if (stopping_) {
    SetConnectState(kStateFailed);
    return -1;
  }
  try {
    connectThread_ = std::thread([this] { ConnectTCPServer(); });
  } catch (const std::system_error&) {
    SetConnectState(kStateFailed);
    LogDebugPrint("Could not create ConnectTCPServer thread, return -1.\n");
    return -1;
  }
  return 0;
}

// Body of the connection thread. It stays here for the whole life of an acknowledged connection
// and returns when that connection ends or no port is left.
int TrayTcpClient::ConnectTCPServer() {
  // Lives as long as any receive thread of this run can signal it.
  auto ack = std::make_shared<platform::Event>(true, false);
  portIdx_ = 0;
  for (;;) {
    std::shared_ptr<Attempt> attempt;
    if (stopping_ || ConnectToServer(ack, &attempt) != 0) {
      LogDebugPrint("Could not initialize TCP Client.\n");
      SetConnectState(kStateFailed);
      return -1;
    }
    if (ack->Wait(env_.ackWaitMs) == WAIT_OBJECT_0) {
      SetConnectState(kStateAcknowledged);
      // Blocks until the receive thread gives up on the connection. Close() has to wait for that,
      // as the thread is still reading from the socket.
      attempt->recv.join();
      attempt->socket->Close();
      {
        std::lock_guard<std::mutex> lock(threadLock_);
        current_.reset();
      }
      // Set last: this state allows a new start, which joins this thread while holding
      // threadLock_. Taking that lock after this point could deadlock.
      SetConnectState(kStateEnded);
      return 0;
    }
    // Whatever accepted did not answer as the service: try the next port.
    DeInitTcpClient(*attempt);
    if (portIdx_ > 2) {
      SetConnectState(kStateFailed);
      return -2;
    }
    // ConnectToServer() leaves portIdx_ on the port it used, so without this step the same silent
    // peer would be tried again. Silence at index 0 makes the next search begin at 1.
    ++portIdx_;
  }
}

// Searches from portIdx_ onwards for a port held by the service, starts the receive thread and
// announces the tray. *out is set only on return 0; -1 means no port was found, -2 no receive
// thread.
int TrayTcpClient::ConnectToServer(const std::shared_ptr<platform::Event>& ack, std::shared_ptr<Attempt>* out) {
  // The port the service recorded is tried first; the table itself stays.
  std::array<uint16_t, NQS_PORT_COUNT> order = env_.ports;
  DWORD recorded = 0;
  if (::RegReadDword(HKEY_LOCAL_MACHINE, NQS_REG_KEY, NQS_REG_PORT_IDX, &recorded) == ERROR_SUCCESS &&
      recorded < NQS_PORT_COUNT) {
    // A swap keeps every port in the list: with 2 recorded, ports a, b, c are tried as c, b, a. A
    // missing or out-of-range index leaves the table order.
    std::swap(order[0], order[recorded]);
  }
  std::shared_ptr<platform::TcpConnection> socket;
  for (; portIdx_ < NQS_PORT_COUNT; ++portIdx_) {
    std::unique_ptr<platform::TcpConnection> c = platform::ConnectTcp("127.0.0.1", order[portIdx_], nullptr, 1000);
    if (!c) continue;
    if (!env_.isService(*c)) {
      LogPrint(1, "Port %u is not held by NOVIQService, skipped.\n", static_cast<unsigned>(order[portIdx_]));
      continue;
    }
    socket = std::move(c);
    break;
  }
  if (!socket) {
    LogDebugPrint("Could not connect to NQServer, PortIdx == 3, return -1.");
    return -1;
  }
  auto attempt = std::make_shared<Attempt>();
  attempt->socket = socket;
  attempt->ack = ack;
  {
    std::lock_guard<std::mutex> lock(threadLock_);
    current_ = attempt;
    // Stop() may have run between the connect and now.
    if (stopping_) socket->Shutdown();
  }
  try {
    // The lambda shares ownership of the Attempt that holds its own std::thread. It must therefore
    // be joined before the last reference goes, since destroying a joinable thread ends the
    // process; ConnectTCPServer() joins on both of its paths.
    attempt->recv = std::thread([this, attempt] { TcpRecvThread(attempt); });
  } catch (const std::system_error&) {
    LogDebugPrint("Could not create receive thread, return -2.\n");
    socket->Close();
    return -2;
  }
  platform::SleepMs(5);
  // The result is not checked here; the acknowledgement wait in ConnectTCPServer() decides whether
  // this port is kept.
  NoticeClientType(*socket);
  *out = attempt;
  return 0;
}

// The order matters: Shutdown() gets the reader out of Receive(), the join waits until it has left
// its loop, and only then is the socket closed.
void TrayTcpClient::DeInitTcpClient(Attempt& attempt) {
  attempt.socket->Shutdown();
  if (attempt.recv.joinable()) attempt.recv.join();
  attempt.socket->Close();
  LogDebugPrint("DeInitTcpClient.\n");
}

void TrayTcpClient::TcpRecvThread(std::shared_ptr<Attempt> attempt) {
  {
    // Published before the acknowledgement, so senders can already reach this peer while
    // ConnectTCPServer() is still waiting.
    std::lock_guard<std::mutex> lock(csServerSocket_);
    serverSocket_ = attempt->socket;
  }
  // Lives across reads, because TCP may split one message over several reads or deliver several in
  // one.
  NqsDeframer deframer;
  char buf[2048];
  int failures = 0;
  // Only three failures in a row end the thread; one successful read sets the count back to 0.
  // Both an orderly close (0) and an error (negative) count as failures.
  while (failures < 3) {
    const long n = attempt->socket->Receive(buf, sizeof buf - 1);
    if (n < 1) {
      ++failures;
      continue;
    }
    failures = 0;
    NqsDeframer::Result r = deframer.Feed(buf, static_cast<std::size_t>(n));
    for (const Json::Value& msg : r.messages) {
      if (!msg.isObject()) continue;
      // An exception leaving a thread function would end the process. Catching it per message also
      // lets the rest of the batch be handled.
      try {
        Handle(msg, attempt->socket, attempt->ack.get());
      } catch (const std::exception&) {
        // A member of the wrong type: that message is dropped.
      }
    }
  }
  LogDebugPrint("TCP recv() failed, exit thread. \n");
  LogDebugPrint("Exit TCP receive thread.\n");
}

namespace {

// A count the protocol gives as a number of either sign: compared unsigned.
uint32_t WrappedCount(const Json::Value& msg, const char* key) {
  const Json::Value& v = msg[key];
  // A count of -1 becomes 4294967295, which StoreList() then cuts to kMaxListItems. Values that do
  // not fit an int go through the reader instead.
  if (v.isInt()) return static_cast<uint32_t>(v.asInt());
  return NqsReader(msg).UInt(key);
}

}  // namespace

// Feeds a message through the same handling as the receive thread, but without an event, so a
// client type acknowledgement has no effect here. Replies go to the given connection.
void TrayTcpClient::OnServerMessage(const Json::Value& msg, const std::shared_ptr<platform::TcpConnection>& from) {
  try {
    Handle(msg, from, nullptr);
  } catch (const std::exception&) {
  }
}

// The new list is built without the lock and moved in as a whole. Readers see the old list or the
// new one, never a mix, and an exception while reading the message leaves the old one in place.
void TrayTcpClient::StoreList(const Json::Value& msg, const char* numKey, const char* currentKey,
                              const char* prefix, ServerItemList* list) {
  const NqsReader r(msg);
  ServerItemList fresh;
  fresh.count = WrappedCount(msg, numKey);
  // Bounds the loop that indexes names, whatever count the message claims.
  if (fresh.count > kMaxListItems) fresh.count = kMaxListItems;
  fresh.fresh = true;
  fresh.current = r.Text(currentKey);
  for (uint32_t i = 0; i < fresh.count; ++i) fresh.names[i] = r.Text(NqsIndexedKey(prefix, static_cast<int>(i)).c_str());
  std::lock_guard<std::mutex> lock(csLists_);
  *list = std::move(fresh);
}

// Data is stored before the matching Post(), and the lock is released by then, so whoever reacts
// to the post reads the new values and cannot block on this thread's lock. Message numbers without
// a case are ignored.
void TrayTcpClient::Handle(const Json::Value& msg, const std::shared_ptr<platform::TcpConnection>& from,
                           platform::Event* ack) {
  if (!msg.isObject()) return;
  const NqsReader r(msg);
  const int type = r.ClientType();
  auto reply = [&](int number, bool withStatus) {
    Json::Value m = NqsNewMessage(number, CLIENT_TYPE_TRAY);
    if (withStatus) m[NQS_KEY_STATUS] = 0;
    // Answers go to the connection the message came from, which need not be the published server
    // socket.
    SendJsonToServer(m, from.get(), 1);
  };
  switch (r.ServerMsg()) {
    case NQS_MSG_GET_CLIENT_TYPE: reply(NQS_MSG_CLIENT_TYPE, false); break;
    case NQS_MSG_CLIENT_TYPE_ACK:
      // Wakes ConnectTCPServer(). An acknowledgement naming another client type does not count,
      // and the port is given up when the wait runs out.
      if (type == CLIENT_TYPE_TRAY && ack) ack->Set();
      break;
    case NQS_MSG_KEEP_ALIVE: reply(NQS_MSG_KEEP_ALIVE_ACK, false); break;
    case NQS_MSG_DEVICE_STATUS: {
      TrayDeviceData d;
      d.EYE_TRACK_STATUS = r.UInt(NQS_KEY_EYE_TRACK_STATUS);
      d.Y6_STATUS = r.UInt(NQS_KEY_Y6_STATUS);
      d.Y6_MODE = r.UInt(NQS_KEY_Y6_MODE);
      d.Y6_SUPPORT = r.UInt(NQS_KEY_Y6_SUPPORT);
      d.SUPPORT_MODE = r.UInt(NQS_KEY_SUPPORT_MODE);
      d.UUID = r.Text(NQS_KEY_UUID);
      d.SN = r.UInt(NQS_KEY_SN);
      {
        std::lock_guard<std::mutex> lock(csDeviceData_);
        deviceData_ = d;
      }
      LogPrint(2, "Y6Device Status = 0x%X,SN[%X]\n", d.Y6_STATUS, d.SN);
      Post(WM_NQ_DEVICE_STATUS);
      break;
    }
    case NQS_MSG_PLATFORM_LIST:
      StoreList(msg, NQS_KEY_PLATFORM_NUM, NQS_KEY_CURRENT_PLATFORM, NQS_KEY_PLATFORM_PREFIX, &platforms_);
      Post(WM_NQ_PLATFORMS_CHANGED);
      break;
    case NQS_MSG_EYETRACK_MODULE_LIST:
      StoreList(msg, NQS_KEY_EYETRACK_MODULE_NUM, NQS_KEY_CURRENT_EYETRACK_MODULE, NQS_KEY_EYETRACK_MODULE_PREFIX,
                &modules_);
      Post(WM_NQ_ETMODULES_CHANGED);
      break;
    case NQS_MSG_EYETRACK_CAMERA_LIST:
      StoreList(msg, NQS_KEY_EYETRACK_CAMERA_NUM, NQS_KEY_CURRENT_EYETRACK_CAMERA, NQS_KEY_EYETRACK_CAMERA_PREFIX,
                &cameras_);
      Post(WM_NQ_CAMERAS_CHANGED);
      break;
    case NQS_MSG_SELECT_PLATFORM_ACK:
      if (r.Int(NQS_KEY_STATUS) == 1) Post(WM_NQ_ASK_PLATFORMS);
      break;
    case NQS_MSG_SELECT_EYETRACK_MODULE_ACK:
      if (r.Int(NQS_KEY_STATUS) == 1) {
        // A module selection asks for the cameras again as well, while a camera selection
        // refreshes its own list alone.
        Post(WM_NQ_ASK_ETMODULES);
        Post(WM_NQ_ASK_CAMERAS);
      }
      break;
    case NQS_MSG_SELECT_EYETRACK_CAMERA_ACK:
      if (r.Int(NQS_KEY_STATUS) == 1) Post(WM_NQ_ASK_CAMERAS);
      break;
    case NQS_MSG_STATUS_WORDS:
    case NQS_MSG_STATUS_CHANGED: {
      TrayStatusWords w;
      w.STATUS_0 = r.UInt(NQS_KEY_STATUS_0);
      w.STATUS_1 = r.UInt(NQS_KEY_STATUS_1);
      w.STATUS_CHANGE_FLAGS = r.UInt(NQS_KEY_STATUS_CHANGE_FLAGS);
      w.PLUGIN_DEVICE_STATUS = r.UInt(NQS_KEY_PLUGIN_DEVICE_STATUS);
      {
        // The status words share csLists_ with the three lists; StatusWords() and
        // SeedStatusWords() take the same lock.
        std::lock_guard<std::mutex> lock(csLists_);
        statusWords_ = w;
      }
      if (r.ServerMsg() == NQS_MSG_STATUS_WORDS) {
        Post(WM_NQ_3D_STATUS_CHANGED);
        Post(WM_NQ_ASK_PLATFORMS);
        Post(WM_NQ_ASK_ETMODULES);
        Post(WM_NQ_ASK_CAMERAS);
      } else {
        Post(WM_NQ_ASK_PLATFORMS);
        Post(WM_NQ_ASK_ETMODULES);
        Post(WM_NQ_ASK_CAMERAS);
        Post(WM_NQ_3DPAGE_REFRESH);
      }
      break;
    }
    case NQS_MSG_PEER_3DFILM: reply(NQS_MSG_PEER_3DFILM_ACK, true); break;
    case NQS_MSG_PEER_GET_DEFAULT_PARAMS: reply(NQS_MSG_PEER_DEFAULT_PARAMS, true); break;
    case NQS_MSG_PLATFORM_STATUS:
      // Only the low 16 bits are kept: 0x12340003 becomes 0x0003, which FindDeviceStatusRow() maps
      // to the bus error.
      statusCode = static_cast<uint16_t>(r.UInt(NQS_KEY_PLATFORM_STATUS) & 0xFFFF);
      Post(WM_NQ_3DPAGE_REFRESH);
      break;
    case NQS_MSG_LOG_DEBUG_SETTING:
      if (type == CLIENT_TYPE_DEBUG_TOOL) {
        const uint32_t word = r.UInt(NQS_KEY_LOG_DEBUG_SETTING);
        LogPrint(1, "Receive LV0x%08x!\n", word);
        debugWord = word;
        Post(WM_NQ_DEBUG_WORD);
        // A selector that leaves the mask alone: only the tray's level changes.
        if (word & (1u << 23)) LogSetLevel(static_cast<int>((word >> 16) & 7), 3);
      }
      break;
    case NQS_MSG_TRAY_EXIT: Post(WM_NQ_TRAY_EXIT); break;
    default: break;
  }
}

TrayDeviceData TrayTcpClient::DeviceData() const {
  std::lock_guard<std::mutex> lock(csDeviceData_);
  return deviceData_;
}

TrayStatusWords TrayTcpClient::StatusWords() const {
  std::lock_guard<std::mutex> lock(csLists_);
  return statusWords_;
}

void TrayTcpClient::SeedStatusWords() {
  std::lock_guard<std::mutex> lock(csLists_);
  statusWords_ = TrayStatusWords();
}

// Hands out each stored list at most once. The flag is cleared before the copy, so the caller's
// copy is not marked fresh either. On false *out is untouched, and of two lists arriving between
// calls only the later one is seen.
bool TrayTcpClient::TakeFresh(ServerItemList* list, ServerItemList* out) {
  std::lock_guard<std::mutex> lock(csLists_);
  if (!list->fresh) return false;
  list->fresh = false;
  *out = *list;
  return true;
}

bool TrayTcpClient::TakeFreshPlatformList(ServerItemList* out) { return TakeFresh(&platforms_, out); }
bool TrayTcpClient::TakeFreshEyeTrackModuleList(ServerItemList* out) { return TakeFresh(&modules_, out); }
bool TrayTcpClient::TakeFreshEyeTrackCameraList(ServerItemList* out) { return TakeFresh(&cameras_, out); }

// Unlike the TakeFresh variant, this leaves the flag alone, so reading here does not use up the
// notification.
ServerItemList TrayTcpClient::PlatformList() const {
  std::lock_guard<std::mutex> lock(csLists_);
  return platforms_;
}

ServerItemList TrayTcpClient::EyeTrackModuleList() const {
  std::lock_guard<std::mutex> lock(csLists_);
  return modules_;
}

ServerItemList TrayTcpClient::EyeTrackCameraList() const {
  std::lock_guard<std::mutex> lock(csLists_);
  return cameras_;
}

// ---------------------------------------------------------------------------
// Senders

int TrayTcpClient::SendJsonToServer(const Json::Value& msg, platform::TcpConnection* socket, int attempts) {
  if (!socket) return -1;
  const std::string frame = NqsFrameMessage(msg);
  for (int i = 0; i < attempts; ++i) {
    if (socket->Send(frame.data(), frame.size()) > 0) return 0;
  }
  return -1;
}

int TrayTcpClient::Send(const Json::Value& msg, int attempts) {
  std::shared_ptr<platform::TcpConnection> socket = GetServerSocket();
  return SendJsonToServer(msg, socket.get(), attempts);
}

// Uses the socket passed in, because the new receive thread may not have published it in
// serverSocket_ yet.
int TrayTcpClient::NoticeClientType(platform::TcpConnection& socket) {
  return SendJsonToServer(NqsNewMessage(NQS_MSG_NOTICE_CLIENT_TYPE, CLIENT_TYPE_TRAY), &socket, 3);
}

namespace {
Json::Value Msg(int number) { return NqsNewMessage(number, CLIENT_TYPE_TRAY); }
}  // namespace

int TrayTcpClient::SendBroadcastMode(int broadcast, int statistics, int show3d) {
  Json::Value m = Msg(NQS_MSG_SET_BROADCAST_MODE);
  m[NQS_KEY_BROADCAST_MODE] = broadcast;
  m[NQS_KEY_STATISTICS_EN] = statistics;
  m[NQS_KEY_3DSHOW_EN] = show3d;
  return Send(m, 3);
}

int TrayTcpClient::SendStatAction(const std::string& action, const std::string& value) {
  // Date and time come from one clock reading, so they still match around midnight. Zero padding
  // keeps the widths fixed, as in 09:03:07.045.
  const platform::LocalTime t = platform::LocalTimeNow();
  char date[32], time[32];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", t.year, t.month, t.day);
  std::snprintf(time, sizeof time, "%02d:%02d:%02d.%03d", t.hour, t.minute, t.second, t.milliseconds);
  Json::Value m = Msg(NQS_MSG_STAT_ACTION);
  m[NQS_KEY_ACTION] = action;
  m[NQS_KEY_VALUE] = value;
  m[NQS_KEY_DATE] = date;
  m[NQS_KEY_TIME] = time;
  return Send(m, 3);
}

// For the Ask methods 0 means only that the request was sent. The list arrives later on the
// receive thread, where Handle() stores it and posts the change.
int TrayTcpClient::AskPlatformList() { return Send(Msg(NQS_MSG_GET_PLATFORM_LIST), 1); }
int TrayTcpClient::AskEyeTrackModuleList() { return Send(Msg(NQS_MSG_GET_EYETRACK_MODULE_LIST), 1); }
int TrayTcpClient::AskEyeTrackCameraList() { return Send(Msg(NQS_MSG_GET_EYETRACK_CAMERA_LIST), 1); }

int TrayTcpClient::AskSelectPlatform() {
  Json::Value m = Msg(NQS_MSG_SELECT_PLATFORM);
  // The caller sets the selected item before the call, here and in the two methods below. The
  // service's answer comes back through Handle(), which posts a request for a new list if the
  // status is 1.
  m[NQS_KEY_SELECTED_ITEM] = selectedPlatform;
  return Send(m, 1);
}

int TrayTcpClient::AskSelectEyeTrackModule() {
  Json::Value m = Msg(NQS_MSG_SELECT_EYETRACK_MODULE);
  m[NQS_KEY_SELECTED_ITEM] = selectedModule;
  return Send(m, 1);
}

int TrayTcpClient::AskSelectEyeTrackCamera() {
  Json::Value m = Msg(NQS_MSG_SELECT_EYETRACK_CAMERA);
  m[NQS_KEY_SELECTED_ITEM] = selectedCamera;
  return Send(m, 1);
}

int TrayTcpClient::SendLogDebugSetting(uint32_t word) {
  Json::Value m = Msg(NQS_MSG_LOG_DEBUG_SETTING);
  // Msg() marks the word as coming from the tray, whereas Handle() acts on such a word only when
  // it comes from the debug tool.
  m[NQS_KEY_LOG_DEBUG_SETTING] = word;
  return Send(m, 1);
}

int TrayTcpClient::SendRestartWord() {
  Json::Value m = Msg(NQS_MSG_RESTART_SERVICE);
  m[NQS_KEY_RESTART_WORD] = RESTART_WORD_STOP_USER;
  return Send(m, 1);
}

// Sends modeRequest as it stands at the time of the call, so its fields have to be filled in
// first.
int TrayTcpClient::Send3DMode() {
  Json::Value m = Msg(NQS_MSG_SET_3D_MODE);
  m[NQS_KEY_OPTION] = modeRequest.OPTION;
  m[NQS_KEY_Y6ENABLE] = modeRequest.Y6ENABLE;
  m[NQS_KEY_FOCUS_DEPTH] = modeRequest.FOCUS_DEPTH;
  m[NQS_KEY_MODE] = modeRequest.MODE;
  m[NQS_KEY_IS2D] = modeRequest.IS2D;
  return Send(m, 1);
}

int TrayTcpClient::AskStatusWords() { return Send(Msg(NQS_MSG_GET_STATUS_WORDS), 1); }

namespace {
// Eye tracking and film requests have the same layout and differ only in message number and in the
// request member they are read from.
Json::Value OnOff(int number, const TrayOnOffRequest& req) {
  Json::Value m = Msg(number);
  m[NQS_KEY_ON_OFF_OPTION] = req.ON_OFF_OPTION;
  m[NQS_KEY_CONFIG] = req.CONFIG;
  m[NQS_KEY_DELAY_TIME] = req.DELAY_TIME;
  return m;
}
}  // namespace

int TrayTcpClient::TurnEyeTrack() { return Send(OnOff(NQS_MSG_TURN_EYETRACK, eyeTrackRequest), 1); }
int TrayTcpClient::Turn3DFilm() { return Send(OnOff(NQS_MSG_TURN_3DFILM, filmRequest), 1); }
int TrayTcpClient::AskDeviceStatus() { return Send(Msg(NQS_MSG_GET_DEVICE_STATUS), 1); }

int TrayTcpClient::SendElacOption(int enable, int mode) {
  Json::Value m = Msg(NQS_MSG_RELOAD_TRAY_OPTIONS);
  m[NQS_KEY_ENABLE] = enable;
  m[NQS_KEY_MODE] = mode;
  return Send(m, 1);
}

}  // namespace tray
