// The tray's Restart command end to end: NOVIQStarter keeps the real
// NOVIQService running, the service starts the tray (the real tray with a test's
// hand on its menu), the user chooses Restart and answers Yes. The service ends
// as a user stop, the tray exits when told, and the starter starts the service
// again.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/registry.h"
#include "harness.h"
#include "platform/process.h"
#include "platform/service_control.h"

namespace {

using namespace systest;

// The processes of this installation's program `image`.
bool Running(platform::ProcessId pid, const std::vector<platform::ProcessId>& now) {
  for (platform::ProcessId p : now) {
    if (p == pid) return true;
  }
  return false;
}

class TrayRestartSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service's receive lines (level 3) show who asked for the stop.
    RegWriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ\\Log", "NQSERVER", "1", 1);
    RegWriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ\\Log", "LOGLEVEL", "3", 1);
    inst.AddProgram("NOVIQService");
    inst.AddProgram("NOVIQStarter");
    inst.AddProgram("noviq_systest_tray_hand", "NOVIQTray");
    std::ofstream(inst.Dir() / "restart.request").put('\n');
    // The service starts the tray only as a user the console session names.
    // Here that is the service's own account: the tray checks that the port it
    // connects to is held by NOVIQService, which another account cannot see.
    inst.SetConsoleSession("1 " + platform::ProcessUserName(platform::CurrentProcessId()));
    starter = inst.Start("NOVIQStarter");
  }
  void TearDown() override {
    if (starter != nullptr && starter->IsRunning()) {
      platform::SendServiceControl(starter->Id(), platform::kServiceControlStop);
      WaitExit(starter, After(kStopWaitMs));
    }
    for (const char* image : {"NOVIQService.exe", "NOVIQTray.exe"}) {
      for (platform::ProcessId pid : inst.Pids(image)) platform::TerminateProcessById(pid, 1);
    }
  }

  Installation inst;
  platform::ChildProcess* starter = nullptr;
};

TEST_F(TrayRestartSystem, RestartYesEndsTheServiceAsAUserStopAndTheStarterStartsItAgain) {
  ASSERT_NE(starter, nullptr);
  ASSERT_TRUE(WaitFor([&] { return inst.Pids("NOVIQService.exe").size() == 1; }, kStepMs)) << inst.ReadLogs();
  const platform::ProcessId service = inst.Pids("NOVIQService.exe")[0];

  // The service starts the tray some seconds after its own start (its launcher's
  // countdown); the tray connects and the hand presses Restart, Yes.
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(inst.Dir() / "restart.request"); }, 2 * kReadyWaitMs))
      << inst.ReadLogs();
  const std::vector<platform::ProcessId> trays = inst.Pids("NOVIQTray.exe");
  ASSERT_EQ(trays.size(), 1u);

  // The service ends after its main loop's turn and the 500 ms of a user stop;
  // the tray exits on the service's 113.
  ASSERT_TRUE(WaitFor([&] { return !Running(service, inst.Pids("NOVIQService.exe")); },
                      After(kMainLoopMs + 500)))
      << inst.ReadLogs();
  EXPECT_TRUE(WaitFor([&] { return !Running(trays[0], inst.Pids("NOVIQTray.exe")); }, kStepMs));
  const std::string log = inst.ReadLogs();
  const auto asked = log.find("Receive msg [11] from client 7");
  const auto stopped = log.find("NOVIQCore is stopped!");
  ASSERT_NE(asked, std::string::npos) << log;
  ASSERT_NE(stopped, std::string::npos) << log;
  EXPECT_LT(asked, stopped);
  EXPECT_NE(log.find("STAT Action:STOP - USER"), std::string::npos);
  EXPECT_EQ(log.find("STAT Action:STOP - SYSTEM"), std::string::npos);
  EXPECT_EQ(log.find("MainWinMsg 0x7E8 = 2024"), std::string::npos) << "no stop from the starter";

  // The starter's next look finds the service gone and starts it again.
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto now = inst.Pids("NOVIQService.exe");
        return now.size() == 1 && now[0] != service;
      },
      After(kStarterCycleMs)))
      << inst.ReadLogs();
  const uint16_t port = inst.WaitServicePort(kStepMs);
  ASSERT_NE(port, 0);
  EXPECT_TRUE(WaitFor(
      [&] {
        auto c = Client::Connect(port, 500);
        return c && c->Register(CLIENT_TYPE_APP1) == 0;
      },
      kStepMs));
}

}  // namespace
