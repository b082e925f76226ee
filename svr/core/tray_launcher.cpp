/*
 * Starts the tray program in the console session and keeps a one-entry record of the session it
 * was started for. TrayLaunchTick counts down and calls CallTrayInSession, which checks the
 * session and the entry, starts the program through the current TrayOps and then fills the entry.
 * A filled entry blocks further starts until ClearTrayListItem or ResetTrayList frees it. The
 * entry, the countdown and the process record each have their own lock, and none is held while the
 * program starts.
 */
#include "core/tray_launcher.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include "common/log.h"
#include "common/protocol.h"
#include "core/client_table.h"
#include "core/state_store.h"
#include "core/statistics.h"
#include "core/tcp_server.h"
#include "platform/process.h"
#include "platform/session.h"
#include "strovin/strovin.h"

namespace {

// EndTrays finds the processes by this name, and the watchdog looks for the same name with a
// literal of its own; a change must be made in both places.
constexpr const char* TRAY_IMAGE = "NOVIQTray.exe";
constexpr int TRAY_RETRY_COUNTDOWN = 2;
constexpr uint64_t TRAY_LAUNCH_SPACING_MS = 2000;
// Used only in the log line of CallTrayInSession, to tell "no entry" from a listed state.
constexpr uint32_t STATE_NOT_LISTED = 100;
constexpr std::size_t TRAY_PATH_CHARS = 360;

TraySessionEntry g_TrayList;   // g_csTrayList
int32_t g_TrayCountdown = 0;   // g_csTrayCountdown
uint64_t g_TrayLastActed = 0;  // ThreadDog only
bool g_TrayActedOnce = false;

// The tray's process record of its last start, kept until the next one.
std::mutex g_trayRecordLock;
std::unique_ptr<platform::ChildProcess> g_TrayProcess;

class ServiceTrayOps : public TrayOps {
 public:
  uint64_t NowMs() override { return GetUtcTimeMs(); }
  DWORD ActiveSession() override { return platform::ActiveConsoleSessionId(); }
  bool SessionUser(DWORD session, std::string* name) override { return platform::SessionUserName(session, name); }

  bool StartTray(DWORD session) override {
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::current_path(ec);
    const std::filesystem::path program = folder / TRAY_IMAGE;
    // The limit counts characters of the native path, and a path of exactly 360 is already
    // refused. A failed current_path is caught here too, before the path is used.
    if (ec || program.native().size() >= TRAY_PATH_CHARS) return false;
    // The tray runs on the user's desktop: it gets that user's rights, never ours.
    DWORD error = 0;
    std::unique_ptr<platform::ChildProcess> child =
        platform::StartProcessAsSessionUser(session, program, {}, folder, &error);
    if (!child) {
      LogPrint(0, "Start NOVIQTray as the user of session %u failed, error %u.\n", static_cast<unsigned>(session),
               static_cast<unsigned>(error));
      return false;
    }
    std::lock_guard<std::mutex> lock(g_trayRecordLock);
    // Replaces the record of the previous start, which is destroyed here. A failed start returns
    // earlier and leaves the old record in place.
    g_TrayProcess = std::move(child);
    return true;
  }

  void EndTrays() override { platform::TerminateProcessesByImage(TRAY_IMAGE, true); }
};

ServiceTrayOps g_serviceTrayOps;
std::atomic<TrayOps*> g_trayOps{&g_serviceTrayOps};

TrayOps& Ops() { return *g_trayOps.load(); }

}  // namespace

// Null is turned into the service's own object, so Ops() can dereference the pointer without a
// check. The object is not owned and must outlive its use.
TrayOps* SetTrayOps(TrayOps* ops) { return g_trayOps.exchange(ops != nullptr ? ops : &g_serviceTrayOps); }

int StartTrayProcess(DWORD session) {
  if (!Ops().StartTray(session)) {
    LogPrint(0, "Call NOVIQTray ERR. StartExternalProcEx returned false.\n");
    return -1;
  }
  // Taken only after StartTray has returned: the service's StartTray locks the same mutex, which
  // is not recursive.
  std::lock_guard<std::mutex> lock(g_trayRecordLock);
  LogPrint(1, "Call NOVIQTray OK (%X - %X).\n", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(&g_TrayList)),
           static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(g_TrayProcess.get())));
  return 0;
}

// Leaves the session entry alone, so CallTrayInSession keeps refusing that session until the entry
// is cleared.
int KillTrayProcess() {
  LogPrint(1, "Terminal NOVIQTray process.\n");
  Ops().EndTrays();
  AddStatAction("TRAY", "STOP2");
  return -2;
}

bool IsProcessRunning(const char16_t* imageName) { return CheckProcStatus(imageName) == 0; }

int CallTrayInSession(DWORD sessionId) {
  const DWORD active = Ops().ActiveSession();
  const int32_t requested = static_cast<int32_t>(sessionId);
  // -1 accepts whichever session is active; any other id must match it, so a request for 2 while 1
  // is active returns -4. Session 0 is refused in both cases.
  if ((requested != -1 && sessionId != active) || active == 0) {
    LogPrint(2, "...Cancel to call Tray, id: %d, SID: %d\n", static_cast<int>(active), requested);
    return -4;
  }
  if (active == platform::kNoConsoleSession) return -4;

  std::string name;
  if (!Ops().SessionUser(active, &name)) name.clear();
  // The entry holds 64 bytes, so 63 characters leave room for the NUL.
  if (name.size() > 63) name.resize(63);

  uint32_t found = STATE_NOT_LISTED;
  {
    std::lock_guard<CritSec> lock(g_csTrayList);
    uint32_t state = 0;
    if (GetTrayListItem(static_cast<int32_t>(active), &state, nullptr) == 0) {
      found = state;
      if (state != 0) return -4;
    }
  }
  {
    std::lock_guard<CritSec> lock(g_csTrayList);
    if (!IsTraySessionListed(-1)) return -6;
  }
  const int started = StartTrayProcess(active);
  LogPrint(2, "NOVIQTray Called ret: %d, id: %d, SID: %d, cnt: %d, status: %d, Name: %s.\n", started,
           static_cast<int>(active), requested, static_cast<int>(name.size()), static_cast<int>(found), name.c_str());
  if (started != 0) return -1;
  AddStatAction("TRAY", "START");
  // The lock was released for the start, so InsertTrayListItem checks again that the entry is
  // free. If another thread filled it meanwhile, the result is -1 although the tray was started.
  std::lock_guard<CritSec> lock(g_csTrayList);
  return InsertTrayListItem(static_cast<int32_t>(active), 1, name.c_str());
}

void TrayLaunchTick() {
  const uint64_t now = Ops().NowMs();
  // The subtraction is unsigned: if the clock is set back, the difference wraps to a huge number
  // and the tick acts instead of waiting for the old time to return.
  if (g_TrayActedOnce && now - g_TrayLastActed <= TRAY_LAUNCH_SPACING_MS) return;
  g_TrayActedOnce = true;
  g_TrayLastActed = now;
  bool attempt = false;
  {
    std::lock_guard<CritSec> lock(g_csTrayCountdown);
    // An attempt reloads the countdown with 2, the next two acting ticks bring it to 0 and the
    // third tries again. With more than 2000 ms between acting ticks, attempts are normally over 6
    // s apart.
    if (g_TrayCountdown == 0) {
      g_TrayCountdown = TRAY_RETRY_COUNTDOWN;
      attempt = true;
    } else {
      --g_TrayCountdown;
    }
  }
  // No lock is held while the tray starts.
  if (attempt) CallTrayInSession(static_cast<DWORD>(-1));
}

void ResetTrayLaunchClock() {
  g_TrayActedOnce = false;
  g_TrayLastActed = 0;
}

void SetTrayCountdown(int value) {
  std::lock_guard<CritSec> lock(g_csTrayCountdown);
  g_TrayCountdown = value;
}

int GetTrayCountdown() {
  std::lock_guard<CritSec> lock(g_csTrayCountdown);
  return g_TrayCountdown;
}

void ResetTrayList() {
  std::lock_guard<CritSec> lock(g_csTrayList);
  g_TrayList = TraySessionEntry{};
}

// Since -1 marks a free entry, asking for -1 asks whether the entry is free.
bool IsTraySessionListed(int32_t sessionId) { return g_TrayList.sessionId == sessionId; }

int GetTrayListItem(int32_t sessionId, uint32_t* state, char* name) {
  if (g_TrayList.sessionId != sessionId) return -5;
  if (state != nullptr) *state = g_TrayList.state;
  // Copies the whole 64-byte field, so the caller's buffer must be that large.
  if (name != nullptr) std::memcpy(name, g_TrayList.userName, sizeof g_TrayList.userName);
  return 0;
}

int InsertTrayListItem(int32_t sessionId, uint32_t state, const char* name) {
  LogPrint(2, "InsertTrayListItem, SID=%d\n", sessionId);
  // A taken entry is never overwritten, not even for the same session.
  if (g_TrayList.sessionId != -1) return -1;
  g_TrayList.sessionId = sessionId;
  g_TrayList.state = state;
  std::memset(g_TrayList.userName, 0, sizeof g_TrayList.userName);
  if (name != nullptr) std::strncpy(g_TrayList.userName, name, sizeof g_TrayList.userName - 1);
  return 0;
}

int ClearTrayListItem(int32_t sessionId) {
  LogPrint(1, "ClearTrayListItem, SID: %d.\n", sessionId);
  if (g_TrayList.sessionId != sessionId) return -5;
  g_TrayList = TraySessionEntry{};
  return 0;
}

// Returns 0 even if the entry belongs to another session; ClearTrayListItem then leaves it
// unchanged.
int ForgetTraySession(DWORD sessionId) {
  std::lock_guard<CritSec> lock(g_csTrayList);
  ClearTrayListItem(static_cast<int32_t>(sessionId));
  return 0;
}

// The session is ignored: clients are removed by their type alone.
int DropTrayClients(DWORD) {
  std::lock_guard<CritSec> lock(g_csClients);
  ClientManage::DeleteClientInfo(CLIENT_TYPE_TRAY);
  return 0;
}

int RequestTrayExit() {
  SendTrayExit();
  return 0;
}
