// The real NOVIQTray against the real NOVIQService in a temporary installation
// folder: it registers as the tray, asks for the lists, the status words and
// the device status on its acknowledged connection, logs the device status it
// gets and tells the service its feature values.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "common/registry.h"
#include "harness.h"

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

}  // namespace
