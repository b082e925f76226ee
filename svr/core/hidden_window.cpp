/*
 * Runs one hidden window on its own thread and turns the power, session, device and stop messages
 * it receives into calls on other components. ThreadWinMsg creates the window, hands MainWinMsg a
 * WM_CREATE to set up the registrations, then dispatches each received message until WM_QUIT
 * arrives or the wait fails. Closing goes through MainWinMsg twice: WM_CLOSE drops the
 * registrations and passes on WM_DESTROY, which posts the WM_QUIT that ends the loop. The window
 * object itself lives until the loop has ended.
 */
#include "core/hidden_window.h"

#include <memory>
#include <mutex>

#include "common/protocol.h"
#include "core/broadcast.h"
#include "display/device/dev_notify.h"
#include "display/device/hwifc.h"
#include "core/tray_launcher.h"
#include "core/state_store.h"
#include "core/statistics.h"
#include "core/svr_log.h"
#include "platform/system_events.h"

namespace {

// The power notification handle: touched only by ThreadWinMsg, released before the window goes.
std::unique_ptr<platform::PowerNotification> g_powerNotify;
// Set by the first WM_CLOSE and never cleared, so a repeated WM_CLOSE does not deliver WM_DESTROY
// again.
bool g_windowClosing = false;

void OnPowerBroadcast(const platform::WindowMsg& msg) {
  switch (msg.wParam) {
    case PBT_APMSUSPEND:
      LogPrint(1, "\tWM_POWERBROADCAST: 4. System suspend.\n");
      HWIFC_OnSuspend();
      break;
    case PBT_APMRESUMEAUTOMATIC:
      {
        // The next main-loop turn restarts a running module; the film is off after a resume.
        std::lock_guard<CritSec> lock(g_csRuntime);
        g_RuntimeState.moduleResetRequest = 1;
        g_RuntimeState.filmOn = 0;
      }
      LogPrint(1, "\tWM_POWERBROADCAST: 18. System resumed.\n");
      // Runs after the block above has released g_csRuntime, so the hardware code is not called
      // under that lock.
      HWIFC_OnResume();
      break;
    case PBT_POWERSETTINGCHANGE: {
      // The first element of the payload is the display state. An empty payload becomes -1, which
      // reaches the default case and is only logged.
      const int state = msg.data.empty() ? -1 : msg.data[0];
      switch (state) {
        case 0: HWIFC_OnMonitorPower(0); LogPrint(2, "Monitor is turn off.\n"); break;
        case 1: HWIFC_OnMonitorPower(1); LogPrint(2, "Monitor is turn on.\n"); break;
        case 2: HWIFC_OnMonitorPower(2); LogPrint(2, "Monitor is turn dark.\n"); break;
        default: LogPrint(2, "PBT_POWERSETTINGCHANGE %d.\n", state); break;
      }
      break;
    }
    default:
      break;
  }
}

void OnServiceStop() {
  AddStatAction("TRAY", "STOP");
  StopBroadcastThread();
  HWIFC_Quit();
  // The restart word is written before the event is set, so a main loop woken by the event already
  // finds the stop request.
  SetRestartWord(RESTART_WORD_STOP_SYSTEM);
  SetStateEvent(g_WakeupMainLoop);
}

}  // namespace

bool RegisterPowerNotify(platform::HiddenWindow* window) {
  if (window == nullptr) return false;
  // A repeated call keeps the existing registration and still returns true; after
  // UnregisterPowerNotify a new one is made.
  if (!g_powerNotify) g_powerNotify = platform::RegisterPowerNotification(*window);
  return g_powerNotify != nullptr;
}

void UnregisterPowerNotify() { g_powerNotify.reset(); }

int OnSessionChange(WPARAM event, LPARAM sessionId) {
  LogPrint(1, "SessionMsg(0x2B1): wParam :%d, lParam: %d\n", static_cast<int>(event), static_cast<int>(sessionId));
  switch (event) {
    case WTS_CONSOLE_CONNECT:
    case WTS_REMOTE_CONNECT:
    case WTS_SESSION_LOGON:
      SetTrayCountdown(4);
      break;
    case WTS_CONSOLE_DISCONNECT:
    case WTS_REMOTE_DISCONNECT:
    case WTS_SESSION_LOGOFF:
      // The session's clients and its record go first, then the tray process is ended. Only these
      // leaving events use sessionId.
      DropTrayClients(static_cast<DWORD>(sessionId));
      ForgetTraySession(static_cast<DWORD>(sessionId));
      KillTrayProcess();
      break;
    case WTS_SESSION_UNLOCK:
      SetTrayCountdown(2);
      break;
    default:
      break;
  }
  return 0;
}

LRESULT MainWinMsg(platform::HiddenWindow* window, const platform::WindowMsg& msg) {
  LogPrint(0, "MainWinMsg 0x%X = %d, wParam = %d, lParam=%d\n", msg.message, msg.message,
           static_cast<int>(msg.wParam), static_cast<int>(msg.lParam));
  switch (msg.message) {
    case WM_CREATE:
      RegisterDeviceNotify(window);
      RegisterPowerNotify(window);
      break;
    case WM_DESTROY:
      if (window != nullptr) window->Post(WM_QUIT, 0, 0);
      break;
    case WM_CLOSE:
      // ThreadWinMsg repeats both calls after its loop, so they must tolerate having nothing left
      // to release; for power this is a reset of an empty pointer.
      UnregisterDeviceNotify();
      UnregisterPowerNotify();
      // DestroyWindow: WM_DESTROY comes at once, the window goes when the loop ends.
      if (!g_windowClosing) {
        g_windowClosing = true;
        platform::WindowMsg destroy;
        destroy.message = WM_DESTROY;
        MainWinMsg(window, destroy);
      }
      break;
    case WM_GETMINMAXINFO:
      LogPrint(2, "WM_GETMINMAXINFO\n");
      break;
    case WM_POWERBROADCAST:
      OnPowerBroadcast(msg);
      break;
    case WM_DEVICECHANGE:
      OnDeviceChangeMsg(msg);
      break;
    case WM_WTSSESSION_CHANGE:
      OnSessionChange(msg.wParam, msg.lParam);
      break;
    case WM_NQ_SERVICE_STOP:
      OnServiceStop();
      // ThreadWinMsg ignores this result, so the window keeps handling messages after a stop
      // request until WM_QUIT.
      return -1;
    default:
      break;
  }
  return 0;
}

int ThreadWinMsg() {
  LogPrint(1, "Create %s OK.\n", "ThreadWinMsg");
  DWORD error = 0;
  std::unique_ptr<platform::HiddenWindow> window = platform::HiddenWindow::Create(NQS_HIDDEN_WINDOW_TITLE, &error);
  if (!window) {
    LogPrint(0, "Create window %s failed, error %u.\n", NQS_HIDDEN_WINDOW_TITLE, static_cast<unsigned>(error));
    return -1;
  }
  platform::WindowMsg create;
  create.message = WM_CREATE;
  // Called directly rather than through the queue, so the device and power registrations are
  // attempted before the first Receive.
  MainWinMsg(window.get(), create);
  platform::RegisterSessionNotification(*window);
  for (;;) {
    platform::WindowMsg msg;
    const DWORD r = window->Receive(&msg, INFINITE);
    if (r == WAIT_FAILED) break;
    // Other wait results carry no message to dispatch, so the loop waits again.
    if (r != WAIT_OBJECT_0) continue;
    if (msg.message == WM_QUIT) break;
    MainWinMsg(window.get(), msg);
  }
  // The notifications end before their window, also when the loop ended without WM_CLOSE.
  platform::UnregisterSessionNotification(*window);
  UnregisterPowerNotify();
  UnregisterDeviceNotify();
  window.reset();
  LogPrint(1, "Thread %s is destoryed.\n", "ThreadWinMsg");
  return 0;
}
