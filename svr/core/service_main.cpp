/*
 * Runs the service process on the calling thread, from the check for a second copy to the closing
 * of the log. ServiceWinMain prepares shared state, platform and eye tracking, opens the TCP
 * server, launches the workers and then loops: each wake-up of g_WakeupMainLoop, or 1500 ms
 * without one, leads to one MainLoopTurn. A turn that returns false ends the loop and leads to
 * ShutDown. The atomic flags only record which workers were launched; the threads are detached, so
 * nothing here can join them.
 */
#include "core/service_main.h"

#include <atomic>
#include <filesystem>
#include <system_error>
#include <thread>

#include "common/crypto.h"
#include "common/log.h"
#include "common/protocol.h"
#include "core/hidden_window.h"
#include "core/broadcast.h"
#include "core/dispatcher_cases.h"
#include "core/et_client.h"
#include "core/notices.h"
#include "core/stat_upload.h"
#include "display/device/hwifc.h"
#include "display/families/film_control.h"
#include "display/families/platform_families.h"
#include "core/tray_launcher.h"
#include "core/state_store.h"
#include "core/statistics.h"
#include "core/svr_registry.h"
#include "core/tcp_server.h"
#include "core/watchdog.h"
#include "display/families/eyetrack_module.h"
#include "display/weaving/eyetrack_options.h"
#include "display/families/platform_init.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/session.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* SERVICE_VERSION = "5.2.6.1";
constexpr const char* SERVICE_IMAGE = "NOVIQService.exe";
constexpr DWORD MAIN_LOOP_WAIT_MS = 1500;
constexpr DWORD THREAD_FAIL_PAUSE_MS = 5000;

// Handles of the worker threads: set while the thread is known to the service.
std::atomic<bool> g_hThreadStatistics{false};
std::atomic<bool> g_hThreadDog{false};
std::atomic<bool> g_hThreadWinMsg{false};
std::atomic<bool> g_hThreadNQClient{false};

// Thread creation reports failure by throwing std::system_error, which becomes false here. A
// detached thread leaves no handle behind, so the routine must end by itself or run until the
// process ends.
template <typename F>
bool StartThread(F routine) {
  try {
    std::thread(routine).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Lowers the flag once the message loop returns, which is why CloseWorkerThreadHandles leaves this
// flag alone.
void RunWinMsgThread() {
  ThreadWinMsg();
  g_hThreadWinMsg = false;
}

// Compares the files themselves, so two spellings of one path match. A path that cannot be queried
// counts as different.
bool SameFile(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  const bool same = fs::equivalent(a, b, ec);
  return !ec && same;
}

}  // namespace

int CountServiceInstances(const char* imageName) {
  if (imageName == nullptr || *imageName == '\0') return -1;
  // Only copies of this installation's program count: another installation (a
  // test folder) runs a service of its own.
  const fs::path self = platform::CurrentProgramPath();
  int count = 0;
  for (platform::ProcessId pid : platform::FindProcessesByImage(imageName)) {
    if (SameFile(platform::ProcessProgramPath(pid), self)) ++count;
  }
  return count;
}

// A failure returns at once and leaves the workers launched before it running; the caller reacts
// to -1 by shutting down.
int StartWorkerThreads() {
  if (!StartThread(ThreadStatisticsProcess)) {
    platform::SleepMs(THREAD_FAIL_PAUSE_MS);
    LogPrint(0, "Could not create ThreadStatisticsProcess thread, return 0.\n");
    return -1;
  }
  g_hThreadStatistics = true;
  if (!StartThread(ThreadDog)) {
    platform::SleepMs(THREAD_FAIL_PAUSE_MS);
    LogPrint(0, "Could not create watchdog thread, return 0.\n");
    return -1;
  }
  g_hThreadDog = true;
  // Raised before the launch because RunWinMsgThread lowers it at its end. Raised afterwards, it
  // could overwrite the clear of a thread that ended quickly and stay true.
  g_hThreadWinMsg = true;
  if (!StartThread(RunWinMsgThread)) {
    g_hThreadWinMsg = false;
    platform::SleepMs(THREAD_FAIL_PAUSE_MS);
    LogPrint(0, "Could not create ThreadWinMsg thread, return 0.\n");
    return -1;
  }
  uint32_t keepRunning = 0;
  // An unreadable setting and a value other than 1 both skip the client thread, and start-up still
  // succeeds.
  if (ReadEtKeepRunning(&keepRunning) && keepRunning == 1) {
    if (!StartThread(NQClientThread)) {
      LogPrint(0, "Create NQClientThread ERR.\n");
      return -1;
    }
    g_hThreadNQClient = true;
    return 0;
  }
  LogPrint(2, "Do NOT create NQClientThread.\n");
  return 0;
}

// exchange makes a second call silent: a flag already lowered logs nothing.
int CloseWorkerThreadHandles() {
  if (g_hThreadDog.exchange(false)) LogPrint(0, "Thread ThreadDog is destoryed.\n");
  if (g_hThreadStatistics.exchange(false)) LogPrint(1, "Thread ThreadStatistics is destoryed.\n");
  if (g_hThreadNQClient.exchange(false)) LogPrint(1, "Thread ThreadNQClient is destoryed.\n");
  return 0;
}

bool MainLoopTurn() {
  if (GetRestartWord() == RESTART_WORD_STOP_SYSTEM) {
    SetRestartWord(0);
    AddStatAction("STOP", "SYSTEM");
    return false;
  }
  PollDefaultParamsPeer();
  ControlEyeTrackModule();
  Control3DFilm();
  if (SwitchPlatform() == 0) {
    AddStatAction("STOP", "UNNO");
    return false;
  }
  // The word is read again here, so a user stop that arrives during the calls above takes effect
  // in this turn and not after another wait.
  if (GetRestartWord() == RESTART_WORD_STOP_USER) {
    SetRestartWord(0);
    AddStatAction("STOP", "USER");
    platform::SleepMs(500);
    StopBroadcastThread();
    HWIFC_Quit();
    return false;
  }
  SwitchEyeTrackModule();
  NotifyStatusChange();
  return true;
}

namespace {

// lifeTimeLoaded is false on the start-up failures that come before LoadLifeTime, so no value is
// saved that was not loaded first. The flush must precede DeInitTcpServer, and LogClose comes last
// because the steps before it still log.
void ShutDown(bool lifeTimeLoaded) {
  RequestTrayExit();
  // What the clients were sent (the tray's exit above) leaves before the end.
  FlushClientQueues(CLIENT_SEND_TIMEOUT_MS);
  if (lifeTimeLoaded) SaveLifeTime();
  DeInitTcpServer();
  CloseWorkerThreadHandles();
  platform::SleepMs(500);
  LogPrint(0, "NOVIQCore is stopped!\n");
  LogClose();
}

}  // namespace

int ServiceWinMain() {
  const int instances = CountServiceInstances(SERVICE_IMAGE);
  LogInit(ServiceLogConfig());
  // This process is part of the count, so 1 means alone and 2 means another copy runs.
  if (instances > 1) {
    LogPrint(0, ">>> NOVIQService already exists (%d)!!!!!\n", instances);
    return 0;
  }
  LogPrint(0, "NOVIQCore v%s is starting ...\n", SERVICE_VERSION);
  LogPrint(0, "Module build at %s, %s\n", __TIME__, __DATE__);

  InitStateLocks();
  ResetSharedState();
  InitPlatformList();
  InitEyeTrackModuleList();
  // The option blobs that Platform_Init reads are RSA-encrypted.
  std::error_code cwdError;
  LoadCryptoKeys(std::filesystem::current_path(cwdError) / "config");
  LoadEyetrackOptions();
  Platform_Init();
  EyeTrack_Init();
  g_FilmAckModeInUse = GetFilmAckMode();
  LoadTrayOptions();

  // The main loop dereferences g_WakeupMainLoop without a null check, so it must not be reached
  // without the events.
  if (CreateStateEvents() != 0) {
    ShutDown(false);
    return 0;
  }
  if (InitTcpServer() != 0) {
    platform::SleepMs(THREAD_FAIL_PAUSE_MS);
    LogPrint(0, "Initialize TCP Server ERROR!\n");
    return 0;
  }
  HWIFC_Start();
  if (StartWorkerThreads() != 0) {
    ShutDown(false);
    return 0;
  }
  Platform_Close3DFilm();
  Platform_LoadPreset3DParams();
  EyeTrack_PostInit();
  LogPrint(0, "NOVIQCore is running ...\n");

  ResetTrayList();
  if (platform::ActiveConsoleSessionId() != platform::kNoConsoleSession) SetTrayCountdown(3);
  Update_CIS_SoftInfo();
  LoadLifeTime();

  for (;;) {
    platform::Event* wake = g_WakeupMainLoop.load();
    wake->Wait(MAIN_LOOP_WAIT_MS);
    // Reset comes before the turn: a signal raised while the turn runs stays set and ends the next
    // wait at once. After the turn it would wipe that signal out.
    wake->Reset();
    if (!MainLoopTurn()) break;
  }
  ShutDown(true);
  return 0;
}
