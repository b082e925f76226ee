// The real NOVIQTray against the real NOVIQService in a temporary installation
// folder: it registers as the tray, asks for the lists, the status words and
// the device status on its acknowledged connection, logs the device status it
// gets and tells the service its feature values. Its single-instance gate as a
// console user runs it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/registry.h"
#include "harness.h"
#include "platform/instance.h"

namespace {

using namespace systest;

constexpr DWORD WAIT_MS = 20000;

// The number of times a text stands in the logs.
int Count(const std::string& logs, const std::string& text) {
  int n = 0;
  for (std::size_t at = logs.find(text); at != std::string::npos; at = logs.find(text, at + text.size())) ++n;
  return n;
}

class TraySystem : public ::testing::Test {
 protected:
  // The display the tray starts on; none by default, so that it runs offscreen.
  virtual const char* TrayDisplay() const { return nullptr; }

  void SetUp() override {
    // Console session 0: a service that starts the tray in the active session
    // leaves this one to the test.
    fs::create_directories(inst.Dir() / "run");
    std::ofstream(inst.Dir() / "run" / "console_session") << "0";
    // File output for both programs at level 3: the service's receive lines
    // and the tray's level-2 lines.
    for (const char* name : {"NQSERVER", "NOVIQTRAY"}) {
      RegWriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ\\Log", name, "1", 1);
    }
    RegWriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ\\Log", "LOGLEVEL", "3", 1);
    if (const char* d = std::getenv("DISPLAY")) display_ = d;
    if (TrayDisplay()) {
      setenv("DISPLAY", TrayDisplay(), 1);
    } else {
      unsetenv("DISPLAY");
    }
    ASSERT_TRUE(inst.StartService());
    inst.AddProgram("NOVIQTray");
    tray_ = inst.Start("NOVIQTray");
    ASSERT_TRUE(tray_);
  }
  void TearDown() override {
    if (display_.empty()) {
      unsetenv("DISPLAY");
    } else {
      setenv("DISPLAY", display_.c_str(), 1);
    }
  }

  Installation inst;
  std::string display_;
  platform::ChildProcess* tray_ = nullptr;
};

// Nothing listens on this display.
class TrayUnopenableDisplay : public TraySystem {
 protected:
  const char* TrayDisplay() const override { return ":99999"; }
};

TEST_F(TraySystem, RegistersAndAsksOnItsAcknowledgedConnection) {
  EXPECT_TRUE(inst.WaitForLog("NOVIQTray v1.2.8.0 is starting ...", WAIT_MS));
  // The service took it as the tray (its own program file, type 7): new (0),
  // or already of that type when its answer to the greeting came first (1).
  ASSERT_TRUE(inst.WaitForLog("Client type is 7. iret is ", WAIT_MS));
  const std::string logs = inst.ReadLogs();
  EXPECT_TRUE(logs.find("Client type is 7. iret is 0") != std::string::npos ||
              logs.find("Client type is 7. iret is 1") != std::string::npos);
  for (int n : {63, 65, 67, 81, 13}) {
    EXPECT_TRUE(inst.WaitForLog("Receive msg [" + std::to_string(n) + "] from client 7", WAIT_MS)) << n;
  }
  EXPECT_TRUE(inst.WaitForLog("TCP connected ok.", WAIT_MS));
  // Offscreen there is no notification area: the icon add is retried.
  EXPECT_TRUE(inst.WaitForLog("Shell_NotifyIcon failed.", WAIT_MS));
}

TEST_F(TraySystem, DeviceStatusComesBackAndTheFeaturesGoOut) {
  // The tray logs the device status of the 14 that answers its 13: the word the
  // service computed for it.
  const std::regex trayLine(R"(Y6Device Status = 0x([0-9A-F]+),SN\[[0-9A-F]+\])");
  const std::regex serviceLine(R"(Y6Device Status = 0x([0-9A-F]{8})\n)");
  std::smatch tray, service;
  std::string logs;
  for (int waited = 0; waited < static_cast<int>(WAIT_MS); waited += 100) {
    logs = inst.ReadLogs();
    if (std::regex_search(logs, tray, trayLine)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(tray.empty()) << logs;
  ASSERT_TRUE(std::regex_search(logs, service, serviceLine)) << logs;
  EXPECT_EQ(std::stoul(tray[1].str(), nullptr, 16), std::stoul(service[1].str(), nullptr, 16));
  // Without remote configuration: BroadCast 1, STATISTICS 0, 3DShow 0.
  EXPECT_TRUE(inst.WaitForLog("Received broadcast mode=1, stat=0, 3dshow= 0", WAIT_MS));
}

// It runs as without a display, says why once and keeps retrying its icon.
TEST_F(TrayUnopenableDisplay, RunsWithoutItsIconAndSaysWhyOnce) {
  EXPECT_TRUE(inst.WaitForLog("TCP connected ok.", WAIT_MS)) << inst.ReadLogs();
  const std::string iconFailed = "Shell_NotifyIcon failed.";
  std::string logs;
  for (int waited = 0; waited < static_cast<int>(After(2 * 2000)); waited += 100) {
    logs = inst.ReadLogs();
    if (Count(logs, iconFailed) >= 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GE(Count(logs, iconFailed), 3) << logs;
  EXPECT_EQ(Count(logs, "Cannot open display :99999, running without the tray icon."), 1) << logs;
  EXPECT_EQ(WaitExit(tray_, 0), -1);
}

// The gate of the real tray as the console user (nobody) runs it, offscreen,
// with a runtime folder of its own and no service: where run/ lets it make its
// lock, where run/ is root's alone, and where another account holds a lock
// file in run/ that every account may open.
struct GateShape {
  const char* name;
  bool runWritable;   // run/ sticky and writable by every account, else root's alone
  bool rootsLock;     // root holds run/'s lock file, left open to every account
  const char* why;    // the reason logged after run/'s lock file; nullptr: no such line
};
void PrintTo(const GateShape& shape, std::ostream* os) { *os << shape.name; }

class TrayGateSystem : public ::testing::TestWithParam<GateShape> {
 protected:
  void SetUp() override {
    for (const char* name : {"DISPLAY", "XDG_RUNTIME_DIR"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? value : "");
    }
    unsetenv("DISPLAY");
    RegWriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ\\Log", "NOVIQTRAY", "1", 1);
    // The folder as the account reads it; its logs and reports it writes.
    const fs::perms readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(inst.Dir(), readable);
    for (const char* folder : {"log", "sanitizer"})
      fs::permissions(inst.Dir() / folder, fs::perms::all | fs::perms::sticky_bit);
    fs::create_directories(inst.Dir() / "run");
    fs::permissions(inst.Dir() / "run", GetParam().runWritable ? fs::perms::all | fs::perms::sticky_bit : readable);
    fs::permissions(runtime_.path(), fs::perms::owner_all);
    std::string out;
    ASSERT_TRUE(platform::RunProgramForOutput("/bin/chown", {"65534:65534", runtime_.path().string()}, {}, 4096,
                                              kStepMs, &out))
        << out;
    setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    inst.AddProgram("NOVIQTray");
  }
  void TearDown() override {
    for (auto& tray : trays_) {
      tray->Terminate(1);
      tray->Wait(kStepMs);
    }
    for (const auto& [name, value] : saved_) {
      if (value.empty()) unsetenv(name);
      else setenv(name, value.c_str(), 1);
    }
  }
  platform::ChildProcess* StartTray() {
    auto tray = platform::StartProcess("/usr/bin/setpriv",
                                       {"--reuid=65534", "--regid=65534", "--clear-groups",
                                        (inst.Dir() / "NOVIQTray").string()},
                                       inst.Dir());
    if (!tray) return nullptr;
    trays_.push_back(std::move(tray));
    return trays_.back().get();
  }

  testsupport::TempDir runtime_{"noviq-runtime-"};
  Installation inst;
  std::vector<std::pair<const char*, std::string>> saved_;
  std::vector<std::unique_ptr<platform::ChildProcess>> trays_;
};

TEST_P(TrayGateSystem, OnlyAnotherRunningTrayTurnsASecondOneAway) {
  const fs::path runLock = inst.Dir() / "run" / "sem_NOVIQTray.lock";
  std::unique_ptr<platform::SingleInstance> rootsLock;
  if (GetParam().rootsLock) {
    std::ofstream(runLock).put('\n');
    fs::permissions(runLock, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
    rootsLock = platform::SingleInstance::Acquire("NOVIQTray");
    ASSERT_TRUE(rootsLock);
  }
  const std::string running = "NQTray is already running, exit!";
  platform::ChildProcess* first = StartTray();
  ASSERT_NE(first, nullptr);
  // Its normal start: the main dialog is up and, offscreen, its icon add fails.
  ASSERT_TRUE(inst.WaitForLog("Shell_NotifyIcon failed.", kStepMs)) << inst.ReadLogs();
  std::string logs = inst.ReadLogs();
  const std::string notMade = "Instance lock not made (" + runLock.string() + ": ";
  if (GetParam().why) {
    EXPECT_NE(logs.find(notMade + GetParam().why), std::string::npos) << logs;
  } else {
    EXPECT_EQ(logs.find("Instance lock not made"), std::string::npos) << logs;
  }
  EXPECT_EQ(logs.find(running), std::string::npos) << logs;

  platform::ChildProcess* second = StartTray();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(WaitExit(second, kStepMs), 0);
  logs = inst.ReadLogs();
  EXPECT_EQ(Count(logs, running), 1) << logs;
  EXPECT_TRUE(first->IsRunning()) << logs;
}

// Root's lock may be refused by the open (fs.protected_regular) or by its owner.
INSTANTIATE_TEST_SUITE_P(Places, TrayGateSystem,
                         ::testing::Values(GateShape{"RunWritable", true, false, nullptr},
                                           GateShape{"RunRootsAlone", false, false, "Permission denied)"},
                                           GateShape{"AnotherAccountsLockInRun", true, true, ""}),
                         [](const ::testing::TestParamInfo<GateShape>& info) { return std::string(info.param.name); });

}  // namespace
