// The service starts the tray in the console session as that session's user,
// starts it again after it ended, ends it on a logoff and asks it to exit when
// the service stops. The tray is the test client copied in as NOVIQTray.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "harness.h"

namespace {

using namespace systest;
using Clock = std::chrono::steady_clock;

constexpr DWORD WAIT_MS = 5000;

int CountLines(const fs::path& file, const std::string& text) {
  std::istringstream in(ReadFile(file));
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line == text ? 1 : 0;
  return n;
}

double SecondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// An installation whose console session 1 belongs to "nobody", with a tray that
// reports to traydata/tray.txt (a folder that account may write).
class TrayLauncherSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::permissions(inst.Dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(inst.Dir() / "traydata");
    fs::permissions(inst.Dir() / "traydata", fs::perms::all);
    inst.SetConsoleSession("1 nobody");
    inst.AddProgram("noviq_systest_client", "NOVIQTray");
  }
  // The service goes first (it would start the tray again), then any tray of the folder.
  void TearDown() override {
    if (svc != nullptr && svc->IsRunning()) {
      svc->Terminate(1);
      svc->Wait(WAIT_MS);
    }
    for (platform::ProcessId pid : TrayPids()) platform::TerminateProcessById(pid, 1);
  }

  // Starts the service and gives the tray its arguments: register as 7, hold
  // the connection, and with a script record every other message it gets.
  platform::ChildProcess* StartService() {
    start = Clock::now();
    svc = inst.StartService();
    if (svc == nullptr) return nullptr;
    std::ofstream(inst.Dir() / "tray_script.txt") << "SLEEP 1\n";
    std::ofstream(inst.Dir() / "NOVIQTray.args")
        << inst.WaitServicePort(WAIT_MS) << "\n7\n" << Result().string() << "\n600000\n"
        << (inst.Dir() / "tray_script.txt").string() << "\n";
    return svc;
  }

  fs::path Result() const { return inst.Dir() / "traydata" / "tray.txt"; }

  std::vector<platform::ProcessId> TrayPids() const { return inst.Pids("NOVIQTray.exe"); }

  Installation inst;
  Clock::time_point start;
  platform::ChildProcess* svc = nullptr;
};

TEST_F(TrayLauncherSystem, StartedAsTheSessionUserAgainAfterItEndedAndAskedToExitAtStop) {
  ASSERT_TRUE(StartService());
  // Countdown 3 at start: the first attempt about 8 s later (actions at least 2 s apart).
  ASSERT_TRUE(WaitFor([&] { return CountLines(Result(), "ACK 0") == 1; }, 40000)) << inst.ReadLogs();
  EXPECT_GE(SecondsSince(start), 6.0);
  const std::vector<platform::ProcessId> pids = TrayPids();
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_EQ(platform::ProcessUserName(pids[0]), "nobody");
  EXPECT_NE(inst.ReadLogs().find("Call NOVIQTray OK ("), std::string::npos);

  // It ends: the next tray check (every 10 ticks) finds it gone, and the
  // launcher starts it about 6 s after that.
  ASSERT_TRUE(platform::TerminateProcessById(pids[0], 1));
  const auto ended = Clock::now();
  ASSERT_TRUE(WaitFor([&] { return CountLines(Result(), "ACK 0") == 2; }, 60000)) << inst.ReadLogs();
  EXPECT_GE(SecondsSince(ended), 3.0);
  EXPECT_EQ(TrayPids().size(), 1u);

  ASSERT_TRUE(PostWindowMessage(NQS_HIDDEN_WINDOW_TITLE, WM_NQ_SERVICE_STOP, 1, 1));
  EXPECT_EQ(WaitExit(svc, 10000), 0);
  EXPECT_EQ(CountLines(Result(), "MSG 113"), 1);
}

TEST_F(TrayLauncherSystem, LogoffEndsTheTrayAndFreesItsSession) {
  ASSERT_TRUE(StartService());
  ASSERT_TRUE(WaitFor([&] { return CountLines(Result(), "ACK 0") == 1; }, 40000)) << inst.ReadLogs();
  ASSERT_EQ(TrayPids().size(), 1u);

  // The user logs off; no console session follows.
  inst.SetConsoleSession("none");
  ASSERT_TRUE(PostWindowMessage(NQS_HIDDEN_WINDOW_TITLE, WM_WTSSESSION_CHANGE, WTS_SESSION_LOGOFF, 1));
  EXPECT_TRUE(WaitFor([&] { return TrayPids().empty(); }, WAIT_MS));
  EXPECT_TRUE(inst.WaitForLog("Terminal NOVIQTray process.", WAIT_MS));
  EXPECT_TRUE(inst.WaitForLog("ClearTrayListItem, SID: 1.", WAIT_MS));
}

TEST_F(TrayLauncherSystem, SessionUserWithoutAnAccountGetsNoTray) {
  inst.SetConsoleSession("1 no-such-account-here");
  ASSERT_TRUE(StartService());
  ASSERT_TRUE(inst.WaitForLog("Call NOVIQTray ERR. StartExternalProcEx returned false.", 40000));
  EXPECT_TRUE(TrayPids().empty());
  EXPECT_FALSE(fs::exists(Result()));
}

}  // namespace
