// NOVIQService with the simulated Y6 controller as its own process: on the
// CH341 link (the stand-in reaches the simulator over 127.0.0.1) and on the
// USB-ISS link (a simulated adapter on a pseudo-terminal mapped to COM3).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "harness.h"
#include "harness_registry.h"
#include "platform/window.h"

namespace {

using systest::Installation;
namespace fs = std::filesystem;

constexpr DWORD WAIT_MS = systest::After(systest::kStepMs);

class Y6Link : public ::testing::Test {
 protected:
  void StartSim(const std::vector<std::string>& extra) {
    fs::remove(inst.Dir() / "run" / "y6sim.port");
    fs::remove(inst.Dir() / "run" / "com_ports");
    std::vector<std::string> args{"--writes", Writes().string(), "--fixture",
                                  (fs::path(NOVIQ_SOURCE_DIR) / "sim/y6/fixtures/y6_default.ini").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    sim = inst.Start("y6sim", args);
    ASSERT_NE(sim, nullptr);
    // ready once its endpoint is published
    const fs::path marker = extra.empty() ? inst.Dir() / "run" / "y6sim.port" : inst.Dir() / "run" / "com_ports";
    for (int i = 0; i < 1000 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(marker));
  }
  void StopSim() {
    ASSERT_NE(sim, nullptr);
    sim->Terminate(1);
    sim->Wait(5000);
    sim = nullptr;
  }
  bool Display(int state) {
    const uint8_t data = static_cast<uint8_t>(state);
    return platform::PostWindowMessage(NQS_HIDDEN_WINDOW_TITLE, WM_POWERBROADCAST, PBT_POWERSETTINGCHANGE, 0, &data,
                                       1);
  }
  // A USB arrival or removal as Windows reports it, with the adapter's device name.
  bool Usb(WPARAM event, const std::string& vidPid) {
    const std::string name = "\\\\?\\USB#" + vidPid + "#6&1b2c3d4&0&1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
    const auto data = platform::MakeDeviceBroadcast(DBT_DEVTYP_DEVICEINTERFACE, name);
    return platform::PostWindowMessage(NQS_HIDDEN_WINDOW_TITLE, WM_DEVICECHANGE, event, 0, data.data(), data.size());
  }
  int Count(const std::string& text) {
    const std::string logs = inst.ReadLogs();
    int n = 0;
    for (size_t at = logs.find(text); at != std::string::npos; at = logs.find(text, at + 1)) ++n;
    return n;
  }
  bool WaitCount(const std::string& text, int n) {
    for (int i = 0; i < static_cast<int>(WAIT_MS / 20); ++i) {
      if (Count(text) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  void AttachDetachAttach(const std::vector<std::string>& simArgs, uint32_t displayIndex, const std::string& vidPid) {
    inst.AddProgram("y6sim");
    StartSim(simArgs);
    ASSERT_NE(inst.StartService(), nullptr);
    const std::string attached = "Y6Device attached [0A0B0C0D] with 2D mode.";
    ASSERT_TRUE(WaitCount(attached, 1)) << inst.ReadLogs();
    uint32_t index = 0;
    ASSERT_TRUE(systest::ReadRegDword("SOFTWARE\\NOVIQ\\Platform", "DisplayIndex", &index));
    EXPECT_EQ(index, displayIndex);
    // The service read the identity under the host-access handshake.
    const std::string writes = systest::ReadFile(Writes());
    EXPECT_NE(writes.find("00000: 5A"), std::string::npos);
    EXPECT_NE(writes.find("00000: A5"), std::string::npos);
    EXPECT_NE(writes.find("0FFFF: 00"), std::string::npos);

    // Display off: detached. Pull the controller, switch the display on: the
    // attach fails while it is gone, and works once it is back.
    ASSERT_TRUE(Display(0));
    ASSERT_TRUE(WaitCount("Y6Device is detached.", 1)) << inst.ReadLogs();
    StopSim();
    ASSERT_TRUE(Display(1));
    ASSERT_TRUE(WaitCount("Y6Comm attach failed.", 1)) << inst.ReadLogs();
    StartSim(simArgs);
    ASSERT_TRUE(Display(1));
    ASSERT_TRUE(WaitCount(attached, 2)) << inst.ReadLogs();

    // Pull the adapter out: detached by USB, and a display switched on does
    // not re-attach until the adapter arrives again.
    StopSim();
    ASSERT_TRUE(Usb(DBT_DEVICEREMOVECOMPLETE, vidPid));
    ASSERT_TRUE(WaitCount("Y6Device is detached.", 2)) << inst.ReadLogs();
    ASSERT_TRUE(Display(1));
    // The hardware thread takes requests in order: once the next one shows,
    // the display-on check has run.
    ASSERT_TRUE(Display(0));
    ASSERT_TRUE(WaitCount("Monitor STANDBY type = 0", 2)) << inst.ReadLogs();
    StartSim(simArgs);
    ASSERT_TRUE(Usb(DBT_DEVICEARRIVAL, vidPid));
    ASSERT_TRUE(WaitCount(attached, 3)) << inst.ReadLogs();
    EXPECT_EQ(Count("Y6Comm attach failed."), 1) << "the display did not re-attach a pulled adapter";
  }
  fs::path Writes() { return inst.Dir() / "y6writes.txt"; }

  Installation inst;
  platform::ChildProcess* sim = nullptr;
};

TEST_F(Y6Link, Ch341LinkAttachesDetachesAndAttachesAgain) { AttachDetachAttach({}, 2, "VID_1A86&PID_5512"); }

TEST_F(Y6Link, UsbIssLinkOnAPseudoTerminal) { AttachDetachAttach({"--usbiss", "COM3", "--no-ch341"}, 1, "VID_04D8&PID_FFEE");
}

}  // namespace
