/*
 * Hands requests from other threads to one worker thread that drives the display controller. The
 * posters put a message on the worker's queue, HWIFC_Thread takes the messages one at a time, and
 * Dispatch turns them into device calls. Switch requests wait in a map under an id, while the
 * weaving values share one slot that newer values overwrite; the same lock guards both.
 * HWIFC_Start has to run first, because a post fails while threadId is 0.
 */
#include "display/device/hwifc.h"

#include <chrono>
#include <map>
#include <thread>

#include "common/log.h"
#include "core/stat_upload.h"
#include "core/statistics.h"
#include "display/device/y6_comm.h"
#include "display/device/y6_device.h"

HwifcThreadInfo g_HwifcThread;
IwdtData g_IwdtMailbox{};
std::atomic<uint32_t> g_HwifcRefreshCount{0};
std::atomic<uint32_t> g_HwifcTickCount{0};

namespace {

// One entry per posted switch, keyed by the id that travels as lParam; the
// thread takes the entry when it handles the message, a failed post drops it.
struct SwitchEntry {
  uint32_t cmd;
  SwitchModeRecord record;
  int32_t film;
};
std::map<LPARAM, SwitchEntry> g_SwitchMailbox;  // g_SwitchModeMailbox and g_FilmSwitchMailbox
LPARAM g_nextSwitchId = 1;

// false covers both a worker that has no queue yet or has ended and a post that the platform
// refused.
bool Post(UINT message, WPARAM wParam, LPARAM lParam) {
  const platform::ThreadId id = g_HwifcThread.threadId;
  if (id == 0) return false;
  return platform::PostThreadMsg(id, message, wParam, lParam);
}

// Must come before the post: the worker may look for the id as soon as the message is queued. The
// id is drawn under the lock, so two posters cannot get the same one.
LPARAM StoreSwitch(const SwitchEntry& e) {
  std::lock_guard<std::mutex> lock(g_HwifcThread.lock);
  const LPARAM id = g_nextSwitchId++;
  g_SwitchMailbox.emplace(id, e);
  return id;
}

// The lookup and the erase share one lock, so an entry is handed out once; a second call with the
// same id returns false.
bool TakeSwitch(LPARAM id, SwitchEntry* out) {
  std::lock_guard<std::mutex> lock(g_HwifcThread.lock);
  auto it = g_SwitchMailbox.find(id);
  if (it == g_SwitchMailbox.end()) return false;
  *out = it->second;
  g_SwitchMailbox.erase(it);
  return true;
}

// logged is only the number printed with the error. failure is what the caller gets back, and
// passing 0 makes a lost message look like success, as the ready check and the tick do.
int PostOr(UINT message, WPARAM wParam, LPARAM lParam, int logged, int failure) {
  if (Post(message, wParam, lParam)) return 0;
  HWIFC_LogPostError(message, logged);
  return failure;
}

void Dispatch(const platform::ThreadMsg& msg) {
  switch (msg.message) {
    case HWIFC_MSG_ATTACH:
      Y6Device_Attach();
      break;
    case HWIFC_MSG_DETACH:
      Y6Device_Detach(static_cast<int>(msg.wParam));
      break;
    case HWIFC_MSG_SWITCH: {
      SwitchEntry e{};
      // The entry is copied out of the map, so the device call below runs without the lock and
      // does not hold up posters.
      if (!TakeSwitch(msg.lParam, &e)) break;
      if (e.cmd == CMD_SWITCH_MODE)
        Y6Device_SwitchCmd(CMD_SWITCH_MODE, &e.record);
      else
        Y6Device_SwitchCmd(e.cmd, &e.film);
      break;
    }
    case HWIFC_MSG_REFRESH: {
      // Copied under the lock so that slant, pitch and view come from the same sample. Refreshes
      // that queue up can read the same newest values and then differ only in the count in lParam.
      IwdtData copy{};
      {
        std::lock_guard<std::mutex> lock(g_HwifcThread.lock);
        copy = g_IwdtMailbox;
      }
      Y6Device_Refresh(&copy, static_cast<uint32_t>(msg.lParam));
      break;
    }
    case HWIFC_MSG_MONITOR:
      LogPrint(1, "Monitor STANDBY type = %d\n", static_cast<int>(msg.wParam));
      // The states are those of HWIFC_OnMonitorPower: 0 (off) and 2 (dim) detach the device, 1
      // (on) checks it again.
      if (msg.wParam == 0 || msg.wParam == 2)
        Y6Device_Detach(0);
      else if (msg.wParam == 1)
        Y6Device_ResumeCheck();
      break;
    case HWIFC_MSG_RESUME:
      Y6Device_ResumeCheck();
      RequestInternetCheck();
      break;
    case HWIFC_MSG_READY_CHECK:
      Y6Device_ReadyCheck();
      break;
    case HWIFC_MSG_DISPLAY:
      Y6Device_DisplayChanged(static_cast<int>(msg.lParam));
      break;
    case HWIFC_MSG_TICK:
      LogPrint(3, "HWIF Tick %d\n", static_cast<int>(msg.wParam));
      break;
    default:
      break;  // taken from the queue and ignored
  }
}

}  // namespace

int HWIFC_Start() {
  g_HwifcThread.threadId = 0;
  g_HwifcThread.running = false;
  Y6Device_Reset();
  try {
    // Set before the thread exists, because the wait loop below gives up when running is false and
    // the thread clears it when it ends.
    g_HwifcThread.running = true;
    std::thread(HWIFC_Thread, &g_HwifcThread).detach();
  } catch (...) {
    g_HwifcThread.running = false;
    LogPrint(0, "CreateThread HWIW_Thread Failed.\n");
    return -1;
  }
  // Give the thread a moment to make its queue, so that the display-state
  // notice of the hidden window, posted right after start-up, is not lost.
  for (int i = 0; i < 1000 && g_HwifcThread.threadId == 0 && g_HwifcThread.running; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 0;
}

void HWIFC_Thread(HwifcThreadInfo* info) {
  // The queue must exist before the id is published, since posters take a nonzero id to mean that
  // messages can be queued.
  platform::EnsureThreadQueue();
  info->threadId = platform::CurrentThreadId();
  LogPrint(1, "Create %s OK.\n", "HWIFC_Thread");
  platform::ThreadMsg msg;
  for (;;) {
    const int r = platform::GetThreadMsg(&msg);
    if (r == -1) {
      LogPrint(0, "Get Message ERR in %s\n", "HWIFC_Thread");
      info->running = false;
      return;
    }
    if (r == 0) break;
    if (msg.message != HWIFC_MSG_REFRESH)
      LogPrint(2, "HWIFC_Thread  MSG.msg=%d, wpmarm=%d, lpmarm=%d \n", static_cast<int>(msg.message),
               static_cast<int>(msg.wParam), static_cast<int>(msg.lParam));
    if (msg.message == HWIFC_MSG_QUIT) {
      // Detaching here keeps this last device call on the worker, before it gives up its id.
      Y6Device_Detach(0);
      break;
    }
    Dispatch(msg);
  }
  LogPrint(0, "Thread %s is destoryed.\n", "HWIFC_Thread");
  // From here on Post returns false instead of posting to a thread that no longer reads its queue.
  info->threadId = 0;
  info->running = false;
}

void HWIFC_LogPostError(UINT message, int value) {
  LogPrint(0, "PostMessage (0x%X - %d) failed.\n", message, value);
}

int HWIFC_OnSuspend() {
  SaveLifeTime();
  AddStatAction("SYSTEM", "SUSPEND");
  return PostOr(HWIFC_MSG_DETACH, 0, 0, 0, -1);
}

int HWIFC_OnResume() {
  LoadLifeTime();
  AddStatAction("SYSTEM", "RESUME");
  return PostOr(HWIFC_MSG_RESUME, 0, 0, 0, -1);
}

int HWIFC_OnUsbPlugIn() {
  AddStatAction("USBIIC", "PLUGIN");
  return PostOr(HWIFC_MSG_ATTACH, 0, 0, 0, -1);
}

int HWIFC_OnUsbPullOut() {
  AddStatAction("USBIIC", "PULLOUT");
  // Runs on the caller's thread, before the detach is queued. The 1 posted below reaches
  // Y6Device_Detach, which gets 0 for suspend, monitor standby and quit.
  Y6Comm_SetNoUsbAdapter();
  return PostOr(HWIFC_MSG_DETACH, 1, 0, 1, -1);
}

int HWIFC_OnHdmiPlugIn() {
  AddStatAction("HDMI", "PLUGIN");
  return PostOr(HWIFC_MSG_DISPLAY, 0, 1, 1, -1);
}

int HWIFC_OnHdmiPullOut() {
  AddStatAction("HDMI", "PULLOUT");
  return PostOr(HWIFC_MSG_DISPLAY, 0, 0, 0, -1);
}

int HWIFC_OnMonitorPower(int state) {
  AddStatAction("MONITOR", state == 0 ? "OFF" : state == 1 ? "ON" : "DIM");
  return PostOr(HWIFC_MSG_MONITOR, static_cast<WPARAM>(state), 0, state, -1);
}

int HWIFC_ForceAttach() {
  LogPrint(2, "Force device attach again.\n");
  return PostOr(HWIFC_MSG_ATTACH, 0, 0, 0, -1);
}

int HWIFC_SwitchMode(const SwitchModeRecord* record) {
  if (record == nullptr) return -1;
  SwitchEntry e{};
  e.cmd = CMD_SWITCH_MODE;
  e.record = *record;
  const LPARAM id = StoreSwitch(e);
  if (Post(HWIFC_MSG_SWITCH, CMD_SWITCH_MODE, id)) {
    LogPrint(2, "Post message CMD_SWITCH_MODE OK.\n");
    return 0;
  }
  // The worker will not be told of this id, so the entry is taken back; otherwise it would stay in
  // the map and be counted as pending.
  TakeSwitch(id, &e);
  HWIFC_LogPostError(HWIFC_MSG_SWITCH, static_cast<int>(CMD_SWITCH_MODE) + record->mode);
  return -1;
}

int HWIFC_SwitchFilm(int on) {
  SwitchEntry e{};
  e.cmd = CMD_SWITCH_FILM;
  e.film = on;
  const LPARAM id = StoreSwitch(e);
  LogPrint(2, "Request Switchable 3DFilm(%d)\n", on);
  if (Post(HWIFC_MSG_SWITCH, CMD_SWITCH_FILM, id)) return 0;
  TakeSwitch(id, &e);
  HWIFC_LogPostError(HWIFC_MSG_SWITCH, static_cast<int>(CMD_SWITCH_FILM) + on);
  return -1;
}

int HWIFC_RequestReadyCheck() { return PostOr(HWIFC_MSG_READY_CHECK, 0, 0, 0, 0); }

int HWIFC_Tick() {
  // n is the count before the increment, so the first tick posts 0 in wParam and 1 in lParam.
  const uint32_t n = g_HwifcTickCount++;
  return PostOr(HWIFC_MSG_TICK, n, static_cast<LPARAM>(n) + 1, 0, 0);
}

// Returns -1 only for null. A failed post is logged but still gives 0.
int HWIFC_RefreshIwdt(const IwdtData* values) {
  if (values == nullptr) return -1;
  {
    std::lock_guard<std::mutex> lock(g_HwifcThread.lock);
    g_IwdtMailbox = *values;
  }
  // Each post takes its own count, even with several posting threads.
  const uint32_t count = g_HwifcRefreshCount.fetch_add(1);
  // Logs counts 0, 500, 1000 and so on, one request in 500.
  if (count % 500 == 0)
    LogPrint(3, "Refresh iwdt request (%.6f - %.6f - %.6f)\n", static_cast<double>(values->slant),
             static_cast<double>(values->pitch), static_cast<double>(values->view));
  if (!Post(HWIFC_MSG_REFRESH, reinterpret_cast<WPARAM>(&g_IwdtMailbox), static_cast<LPARAM>(count)))
    HWIFC_LogPostError(HWIFC_MSG_REFRESH, static_cast<int>(count + 1));
  return 0;
}

// Only asks the worker to stop; it does not wait for it to finish, and a failed post is not
// reported.
int HWIFC_Quit() {
  Post(HWIFC_MSG_QUIT, 0, 0);
  return 0;
}

size_t HWIFC_PendingSwitches() {
  std::lock_guard<std::mutex> lock(g_HwifcThread.lock);
  return g_SwitchMailbox.size();
}
