/*
 * Runs the service's periodic jobs on one thread that sleeps a second and then calls DogTick.
 * DogTick holds just the schedule: its counters belong to the caller and its actions go through
 * DogJobs, so the timing can be tested without the service. ServiceDogJobs forwards to the
 * service's functions and takes g_csRuntime where it writes g_RuntimeState itself. The jobs run
 * one after another, so a slow one delays the rest.
 */
#include "core/watchdog.h"

#include <cstring>
#include <mutex>

#include "common/log.h"
#include "common/protocol.h"
#include "display/device/hwifc.h"
#include "core/tray_launcher.h"
#include "display/calib/pc_uuid.h"
#include "display/device/y6_device.h"
#include "core/stat_upload.h"
#include "core/state_store.h"
#include "core/statistics.h"
#include "core/tcp_server.h"
#include "platform/clock.h"
#include "platform/session.h"

namespace {

constexpr uint32_t READY_CHECK_AFTER = 15;
constexpr uint32_t UUID_RETRY_TICKS = 5;
constexpr uint32_t KEEP_ALIVE_PERIOD = 3;
constexpr uint32_t TRAY_CHECK_PERIOD = 10;
constexpr int TRAY_START_COUNTDOWN = 2;
constexpr int PC_UUID_LEN = 128;

}  // namespace

void DogTick(DogCounters& c, DogJobs& jobs) {
  ++c.seconds;
  if (c.seconds % 3600 == 0) jobs.SaveLifeTime();

  // Starting from 5, the counter first exceeds 15 on tick 11; from 0 it then takes 16 ticks each
  // time.
  if (++c.readyCheck > READY_CHECK_AFTER) {
    if (jobs.NeedReadyCheck()) jobs.RequestReadyCheck();
    c.readyCheck = 0;
  }

  // Testing for 0 first keeps the unsigned counter from wrapping. The new period follows the
  // status known now, not the result of the check requested below.
  if (c.internetCountdown != 0 && --c.internetCountdown == 0) {
    const bool online = jobs.InternetStatus();
    c.internetCountdown = online ? DOG_INET_PERIOD_ONLINE : DOG_INET_PERIOD_OFFLINE;
    LogPrint(2, "Current inet is %d, check request >>>\n", online ? 1 : 0);
    jobs.RequestInternetCheck();
  }

  // After a success the countdown stays at 0 and the job never runs again; a failure retries after
  // 5 ticks.
  if (c.uuidCountdown != 0 && --c.uuidCountdown == 0) {
    char uuid[PC_UUID_LEN] = {};
    if (jobs.GetPcUuid(uuid) > 0) {
      jobs.StorePcUuid(uuid);
    } else {
      c.uuidCountdown = UUID_RETRY_TICKS;
    }
  }

  // The counter runs 1, 2, 0 and a keep-alive goes out at 1. As it starts at 1, the first one is
  // sent on tick 3, then on every third tick.
  if (++c.keepAlive == 1) {
    ConnId module = NO_CONN;
    // -2 (not registered yet) is no failure: only a send that failed counts.
    if (jobs.FindModule(&module) && jobs.SendKeepAlive(module) == -1) {
      jobs.RequestModuleReset();
      LogPrint(1, "Could not connect to EyeTrack module, ask for resetting Eye Tracking module.\n");
    }
  }
  if (c.keepAlive >= KEEP_ALIVE_PERIOD) c.keepAlive = 0;

  if (++c.trayCheck >= TRAY_CHECK_PERIOD) {
    c.trayCheck = 0;
    if (!jobs.TrayRunning()) {
      const DWORD session = jobs.ActiveSession();
      if (session == 0) {
        jobs.ResetTrayList();
        jobs.CallTrayInSession(static_cast<DWORD>(-1));
      } else {
        jobs.DropTrayClients(session);
        // The old entry must be freed before the countdown runs out, or CallTrayInSession would
        // refuse the session with -4.
        jobs.ForgetTraySession(session);
        jobs.SetTrayCountdown(TRAY_START_COUNTDOWN);
      }
    }
  }

  jobs.TrayLaunchTick();
}

// The leading :: selects the global function; without it the member would call itself endlessly.
void ServiceDogJobs::SaveLifeTime() { ::SaveLifeTime(); }
bool ServiceDogJobs::NeedReadyCheck() { return Y6Device_NeedReadyCheck(); }
void ServiceDogJobs::RequestReadyCheck() { HWIFC_RequestReadyCheck(); }
bool ServiceDogJobs::InternetStatus() { return GetInternetStatus(); }
void ServiceDogJobs::RequestInternetCheck() { ::RequestInternetCheck(); }
int ServiceDogJobs::GetPcUuid(char* uuid) { return ::GetPcUuid(uuid); }

void ServiceDogJobs::StorePcUuid(const char* uuid) {
  {
    std::lock_guard<CritSec> lock(g_csRuntime);
    std::memset(g_RuntimeState.pcUuid, 0, sizeof g_RuntimeState.pcUuid);
    std::memcpy(g_RuntimeState.pcUuid, uuid, sizeof g_RuntimeState.pcUuid);
    // The text is read as a C string elsewhere: keep it terminated.
    g_RuntimeState.pcUuid[sizeof g_RuntimeState.pcUuid - 1] = '\0';
  }
  // Runs after the inner block has released g_csRuntime.
  Update_CIS_HostInfo();
}

bool ServiceDogJobs::FindModule(ConnId* socket) { return GetClientOfType(CLIENT_TYPE_EYETRACK_MODULE, socket); }
int ServiceDogJobs::SendKeepAlive(ConnId socket) { return ::SendKeepAlive(CLIENT_TYPE_EYETRACK_MODULE, socket); }

void ServiceDogJobs::RequestModuleReset() {
  std::lock_guard<CritSec> lock(g_csRuntime);
  // Only raises a flag; the reset itself is not done on this thread's call.
  g_RuntimeState.moduleResetRequest = 1;
}

bool ServiceDogJobs::TrayRunning() { return IsProcessRunning(u"NOVIQTray.exe"); }
DWORD ServiceDogJobs::ActiveSession() { return platform::ActiveConsoleSessionId(); }
void ServiceDogJobs::ResetTrayList() { ::ResetTrayList(); }
void ServiceDogJobs::CallTrayInSession(DWORD session) { ::CallTrayInSession(session); }
void ServiceDogJobs::DropTrayClients(DWORD session) { ::DropTrayClients(session); }
void ServiceDogJobs::ForgetTraySession(DWORD session) { ::ForgetTraySession(session); }
void ServiceDogJobs::SetTrayCountdown(int value) { ::SetTrayCountdown(value); }
void ServiceDogJobs::TrayLaunchTick() { ::TrayLaunchTick(); }

void ThreadDog() {
  LogPrint(1, "Create %s OK.\n", "ThreadDog");
  DogCounters counters;
  ServiceDogJobs jobs;
  for (;;) {
    platform::SleepMs(1000);
    DogTick(counters, jobs);
  }
}
