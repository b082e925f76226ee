// The service under logind (python3-dbusmock's template on a private system
// bus): suspend and resume from PrepareForSleep, and the tray started as the
// user of seat0's active session, ended with the session, untouched by a lock;
// a greeter, a text or an ssh login is no session of the service.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/registry.h"
#include "harness.h"
#include "platform/process.h"
#include "testsupport/logind_mock.h"

namespace {

using namespace systest;

// The tray launcher's countdown runs out after at most 4 actions at least 2 s apart.
constexpr DWORD kTrayStartMs = After(5 * 2000);
// The watchdog looks for a missing tray every 10th tick of 1 s.
constexpr DWORD kTrayCheckMs = After(10 * 1000);

class LogindSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    inst.SetSystemBus(logind.Address());
    // Level 2 lines show the statistics actions and the module reset.
    RegWriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ\\Log", "NQSERVER", "1", 1);
    RegWriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ\\Log", "LOGLEVEL", "3", 1);
    fs::permissions(inst.Dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(inst.Dir() / "traydata");
    fs::permissions(inst.Dir() / "traydata", fs::perms::all);
    // The setting would give session 1 to root: logind's answer stands over it.
    inst.SetConsoleSession("1 root");
    inst.AddProgram("noviq_systest_client", "NOVIQTray");
  }
  void TearDown() override {
    if (svc != nullptr && svc->IsRunning()) StopService(svc);
    for (platform::ProcessId pid : TrayPids()) platform::TerminateProcessById(pid, 1);
  }

  // Starts the service and waits until its window has handled its creation
  // (the power and session registrations are then in place).
  bool StartService() {
    svc = inst.StartService();
    if (svc == nullptr) return false;
    std::ofstream(inst.Dir() / "tray_script.txt") << "SLEEP 1\n";
    std::ofstream(inst.Dir() / "NOVIQTray.args")
        << inst.WaitServicePort(kStepMs) << "\n7\n" << Result().string() << "\n600000\n"
        << (inst.Dir() / "tray_script.txt").string() << "\n";
    return inst.WaitForLog("MainWinMsg 0x218 = 536, wParam = 32787", kStepMs);
  }

  fs::path Result() const { return inst.Dir() / "traydata" / "tray.txt"; }

  std::vector<platform::ProcessId> TrayPids() const { return inst.Pids("NOVIQTray.exe"); }

  std::string SessionArgs(const std::string& id) const {
    return "[<'" + id + "'>, <objectpath '" + testsupport::LogindMock::SessionPath(id) + "'>]";
  }

  // Waits until the logs hold `text` past their first `from` characters.
  bool WaitForLogAfter(std::size_t from, const std::string& text, DWORD timeoutMs) const {
    return WaitFor([&] { return inst.ReadLogs().find(text, from) != std::string::npos; }, timeoutMs);
  }

  // The bus outlives the installation: the service is stopped while it still runs.
  testsupport::LogindMock logind;
  Installation inst;
  platform::ChildProcess* svc = nullptr;
};

TEST_F(LogindSystem, PrepareForSleepRunsTheSuspendAndResumePaths) {
  ASSERT_TRUE(StartService()) << inst.ReadLogs();
  ASSERT_TRUE(logind.EmitManager("PrepareForSleep", "b", "[<true>]"));
  ASSERT_TRUE(inst.WaitForLog("\tWM_POWERBROADCAST: 4. System suspend.\n", kStepMs)) << inst.ReadLogs();
  EXPECT_TRUE(inst.WaitForLog("STAT Action:SYSTEM - SUSPEND", kStepMs));
  EXPECT_EQ(inst.ReadLogs().find("System resumed."), std::string::npos);

  ASSERT_TRUE(logind.EmitManager("PrepareForSleep", "b", "[<false>]"));
  ASSERT_TRUE(inst.WaitForLog("\tWM_POWERBROADCAST: 18. System resumed.\n", kStepMs)) << inst.ReadLogs();
  EXPECT_TRUE(inst.WaitForLog("STAT Action:SYSTEM - RESUME", kStepMs));
  // The resume's module reset request, taken by the next main-loop turn.
  EXPECT_TRUE(inst.WaitForLog("Reset Eye Tracking module.\n", After(kMainLoopMs))) << inst.ReadLogs();
}

TEST_F(LogindSystem, TrayRunsAsTheActiveSessionsUserUntilTheSessionEnds) {
  ASSERT_TRUE(StartService()) << inst.ReadLogs();
  // No session on seat0 yet: no tray, and never one with the service's rights.
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  EXPECT_TRUE(TrayPids().empty());

  ASSERT_TRUE(logind.AddSession("2", "seat0", 65534, "nobody"));   // the console: none -> 2
  ASSERT_TRUE(logind.EmitManager("SessionNew", "so", SessionArgs("2")));
  EXPECT_TRUE(inst.WaitForLog("SessionMsg(0x2B1): wParam :1, lParam: 2\n", kStepMs)) << inst.ReadLogs();
  EXPECT_TRUE(inst.WaitForLog("SessionMsg(0x2B1): wParam :5, lParam: 2\n", kStepMs));
  ASSERT_TRUE(WaitForFileText(Result(), "ACK 0", kTrayStartMs)) << inst.ReadLogs();
  std::vector<platform::ProcessId> pids = TrayPids();
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_EQ(platform::ProcessUserName(pids[0]), "nobody");

  // A lock changes nothing; the unlock only sets the countdown, and the
  // attempt that follows finds the tray started in this session.
  const std::string session = testsupport::LogindMock::SessionPath("2");
  ASSERT_TRUE(logind.Call(session, "org.freedesktop.login1.Session.Lock", {}));
  EXPECT_TRUE(inst.WaitForLog("SessionMsg(0x2B1): wParam :7, lParam: 2\n", kStepMs));
  ASSERT_TRUE(logind.Call(session, "org.freedesktop.login1.Session.Unlock", {}));
  EXPECT_TRUE(inst.WaitForLog("SessionMsg(0x2B1): wParam :8, lParam: 2\n", kStepMs));
  std::this_thread::sleep_for(std::chrono::milliseconds(7000));
  EXPECT_EQ(TrayPids(), pids);
  EXPECT_EQ(inst.ReadLogs().find("Terminal NOVIQTray process."), std::string::npos);

  // The user logs off: the session goes and the console has none.
  ASSERT_TRUE(logind.SetActiveSession(""));
  ASSERT_TRUE(logind.Call("/org/freedesktop/login1", "org.freedesktop.DBus.Mock.RemoveObject", {session}));
  ASSERT_TRUE(logind.EmitManager("SessionRemoved", "so", SessionArgs("2")));
  EXPECT_TRUE(WaitFor([&] { return TrayPids().empty(); }, kStepMs)) << inst.ReadLogs();
  EXPECT_TRUE(inst.WaitForLog("SessionMsg(0x2B1): wParam :6, lParam: 2\n", kStepMs));
  EXPECT_TRUE(inst.WaitForLog("Terminal NOVIQTray process.", kStepMs));
  EXPECT_TRUE(inst.WaitForLog("ClearTrayListItem, SID: 2.", kStepMs));
  // No console session: the launcher starts nothing more.
  std::this_thread::sleep_for(std::chrono::milliseconds(7000));
  EXPECT_TRUE(TrayPids().empty());
}

TEST_F(LogindSystem, OnlyAUsersGraphicalSessionIsASessionOfTheService) {
  // A login manager's greeter holds seat0 when the service starts.
  ASSERT_TRUE(logind.AddSession("21", "seat0", 1, "daemon", ":0", "x11", "greeter"));
  ASSERT_TRUE(StartService()) << inst.ReadLogs();
  ASSERT_TRUE(logind.EmitManager("SessionNew", "so", SessionArgs("21")));
  // The watchdog's look for a missing tray finds no console session.
  ASSERT_TRUE(inst.WaitForLog("ClearTrayListItem, SID: -1.\n", kTrayCheckMs)) << inst.ReadLogs();
  EXPECT_TRUE(TrayPids().empty());

  // The user logs in at the greeter.
  ASSERT_TRUE(logind.AddSession("22", "seat0", 65534, "nobody", ":0"));
  ASSERT_TRUE(logind.EmitManager("SessionNew", "so", SessionArgs("22")));
  EXPECT_TRUE(inst.WaitForLog("SessionMsg(0x2B1): wParam :1, lParam: 22\n", kStepMs)) << inst.ReadLogs();
  EXPECT_TRUE(inst.WaitForLog("SessionMsg(0x2B1): wParam :5, lParam: 22\n", kStepMs));
  ASSERT_TRUE(WaitForFileText(Result(), "ACK 0", kTrayStartMs)) << inst.ReadLogs();
  const std::vector<platform::ProcessId> pids = TrayPids();
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_EQ(platform::ProcessUserName(pids[0]), "nobody");
  EXPECT_EQ(inst.ReadLogs().find("lParam: 21\n"), std::string::npos) << "an event of the greeter";

  // An ssh login comes and goes; the lock that follows shows that both were handled.
  const std::string ssh = testsupport::LogindMock::SessionPath("23");
  ASSERT_TRUE(logind.AddSession("23", "", 0, "root", "", "tty"));
  ASSERT_TRUE(logind.EmitManager("SessionNew", "so", SessionArgs("23")));
  ASSERT_TRUE(logind.Call("/org/freedesktop/login1", "org.freedesktop.DBus.Mock.RemoveObject", {ssh}));
  ASSERT_TRUE(logind.EmitManager("SessionRemoved", "so", SessionArgs("23")));
  ASSERT_TRUE(logind.Call(testsupport::LogindMock::SessionPath("22"), "org.freedesktop.login1.Session.Lock", {}));
  ASSERT_TRUE(inst.WaitForLog("SessionMsg(0x2B1): wParam :7, lParam: 22\n", kStepMs)) << inst.ReadLogs();
  std::string logs = inst.ReadLogs();
  EXPECT_EQ(logs.find("lParam: 23\n"), std::string::npos) << "an event of the ssh login";
  EXPECT_EQ(logs.find("Terminal NOVIQTray process."), std::string::npos);
  EXPECT_EQ(TrayPids(), pids);

  // seat0 to a text login on another terminal: the desktop's tray ends ...
  ASSERT_TRUE(logind.AddSession("24", "seat0", 0, "root", "", "tty"));
  EXPECT_TRUE(inst.WaitForLog("SessionMsg(0x2B1): wParam :2, lParam: 22\n", kStepMs)) << inst.ReadLogs();
  EXPECT_TRUE(WaitFor([&] { return TrayPids().empty(); }, kStepMs)) << inst.ReadLogs();
  EXPECT_TRUE(inst.WaitForLog("Terminal NOVIQTray process.", kStepMs));

  // ... and comes back with it.
  fs::remove(Result());
  const std::size_t before = inst.ReadLogs().size();
  ASSERT_TRUE(logind.SetActiveSession("22"));
  EXPECT_TRUE(WaitForLogAfter(before, "SessionMsg(0x2B1): wParam :1, lParam: 22\n", kStepMs)) << inst.ReadLogs();
  ASSERT_TRUE(WaitForFileText(Result(), "ACK 0", kTrayStartMs)) << inst.ReadLogs();
  const std::vector<platform::ProcessId> again = TrayPids();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(platform::ProcessUserName(again[0]), "nobody");
  logs = inst.ReadLogs();
  EXPECT_EQ(logs.find("lParam: 24\n"), std::string::npos) << "an event of the text login";
  EXPECT_EQ(logs.find("id: 21, SID:"), std::string::npos) << "a tray for the greeter";
}

}  // namespace
