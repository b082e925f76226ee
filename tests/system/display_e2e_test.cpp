// The display controller end to end: NOVIQService with y6sim on the CH341 link.
// The device becomes ready at the watchdog's ready check, eye data from a module
// client reaches the controller's weaving registers, and pulling and plugging the
// USB adapter detaches and attaches it again.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "platform/window.h"

namespace {

using namespace systest;

constexpr DWORD WAIT_MS = kStepMs;
// The watchdog asks for the ready check 16 s after the start.
constexpr DWORD READY_WAIT_MS = kReadyWaitMs;

const char* const kAttached = "Y6Device attached [0A0B0C0D] with 2D mode.";
const char* const kReady = "Y6Device ready FMV=1234 SN=0A0B0C0D ready=1";
// The CH341 adapter as Windows names its device interface.
const char* const kAdapterName = "\\\\?\\USB#VID_1A86&PID_5512#5&2b1c3d4e&0&3#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";

double Num(const Json::Value& v) { return v.isString() ? std::strtod(v.asCString(), nullptr) : v.asDouble(); }

// The weaving registers: pitch and slant words (big-endian) from 0xF4C8, view
// phase and slant sign at 0xF447.
constexpr uint32_t kPitchSlantReg = 0xF4C8;
constexpr uint32_t kPhaseSignReg = 0xF447;

struct Weaving {
  uint16_t pitch;
  uint16_t slant;
  uint8_t phase;
  uint8_t sign;
};

Weaving LastWeaving(const std::map<uint32_t, uint8_t>& last) {
  auto at = [&last](uint32_t reg) -> uint8_t {
    const auto it = last.find(reg);
    return it == last.end() ? 0 : it->second;
  };
  return {static_cast<uint16_t>(at(kPitchSlantReg) << 8 | at(kPitchSlantReg + 1)),
          static_cast<uint16_t>(at(kPitchSlantReg + 2) << 8 | at(kPitchSlantReg + 3)), at(kPhaseSignReg),
          at(kPhaseSignReg + 1)};
}

// Worked by hand from the built-in Morlen/Tobii values (slant -0.258608, pitch
// 4.80311, centre view 10.404, period 129, face width 180, kpf 6.81004e-5) and
// the device conversion (28 views, pitch reference 18, slant reference 6, scale 2):
// the worked example's eyes (-30, 10, 600) and (30, 10, 600) give slant -0.775824,
// pitch 4.802202, view 11.33953; p = 84 / 4.802202 = 17.491975 < 18, so the pitch
// word is trunc(0.508025 x 2048) = 1040; s = 28 x 0.775824 / 4.802202 = 4.523565 > 3
// with a negative slant, so the slant word is trunc(1.523565 x 4096) + 32768 = 39008,
// sign 0, phase round(11.33953) = 11.
constexpr Weaving kWorkedExample = {1040, 39008, 11, 0};
// Eyes 150 mm further left, (-180, 10, 600) and (-120, 10, 600): the raw phase
// -53.33 plus the centre view is below -28, so the view stays negative, -14.924038;
// round gives -15, which folds to phase 13. Pitch and slant words are as above.
constexpr double kLeftView = -14.924038;
constexpr Weaving kLeftOfCentre = {1040, 39008, 13, 0};

class DisplayEndToEnd : public ::testing::Test {
 protected:
  void StartSim() {
    fs::remove(inst.Dir() / "run" / "y6sim.port");
    sim = inst.Start("y6sim", {"--writes", Writes().string(), "--fixture",
                               (fs::path(NOVIQ_SOURCE_DIR) / "sim/y6/fixtures/y6_default.ini").string()});
    ASSERT_NE(sim, nullptr);
    for (int i = 0; i < 1000 && !fs::exists(inst.Dir() / "run" / "y6sim.port"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(inst.Dir() / "run" / "y6sim.port"));
  }
  int Count(const std::string& text) {
    const std::string logs = inst.ReadLogs();
    int n = 0;
    for (size_t at = logs.find(text); at != std::string::npos; at = logs.find(text, at + 1)) ++n;
    return n;
  }
  bool WaitCount(const std::string& text, int n, DWORD timeoutMs = WAIT_MS) {
    for (DWORD waited = 0; waited < timeoutMs; waited += 20) {
      if (Count(text) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  bool Plug(WPARAM event) {
    const std::vector<uint8_t> data = platform::MakeDeviceBroadcast(DBT_DEVTYP_DEVICEINTERFACE, kAdapterName);
    return platform::PostWindowMessage(NQS_HIDDEN_WINDOW_TITLE, WM_DEVICECHANGE, event, 0, data.data(), data.size());
  }
  fs::path Writes() { return inst.Dir() / "y6writes.txt"; }

  Installation inst;
  platform::ChildProcess* sim = nullptr;
};

TEST_F(DisplayEndToEnd, ReadyWeavingAndUsbReplug) {
  inst.AddProgram("y6sim");
  StartSim();
  // Session 0: the launcher leaves the tray to this test.
  inst.SetConsoleSession("0");
  ASSERT_NE(inst.StartService(), nullptr);
  const std::string port = std::to_string(inst.WaitServicePort(WAIT_MS));
  ASSERT_TRUE(WaitCount(kAttached, 1)) << inst.ReadLogs();
  EXPECT_EQ(Count(kReady), 0) << "ready only at the watchdog's check";
  ASSERT_TRUE(WaitCount(kReady, 1, READY_WAIT_MS)) << inst.ReadLogs();

  // The tray switches the broadcast to mode 2, which carries the transform's values,
  Json::Value mode = NqsNewMessage(NQS_MSG_SET_BROADCAST_MODE, CLIENT_TYPE_TRAY);
  mode[NQS_KEY_BROADCAST_MODE] = 2;
  mode[NQS_KEY_STATISTICS_EN] = 0;
  mode[NQS_KEY_3DSHOW_EN] = 0;
  const fs::path trayScript = inst.Dir() / "tray.script";
  // ...and sets the service's log level to 2, where the plug events are logged.
  Json::Value level = NqsNewMessage(NQS_MSG_LOG_DEBUG_SETTING, CLIENT_TYPE_TRAY);
  level[NQS_KEY_LOG_DEBUG_SETTING] = 0x8200;
  std::ofstream(trayScript) << "SEND " << ScriptLine(mode) << "\nSEND " << ScriptLine(level) << "\n";
  const fs::path trayResult = inst.Dir() / "tray.txt";
  inst.AddProgram("noviq_systest_client", "NOVIQTray");
  inst.Start("NOVIQTray", {port, "7", trayResult.string(), "60000", trayScript.string()});
  ASSERT_TRUE(WaitForFileText(trayResult, "MSG 108", WAIT_MS));

  // The application asks for eye tracking: the service starts the module program,
  // here the test client, which takes its arguments from NOVIQVaru.args.
  const fs::path go = inst.Dir() / "go", go2 = inst.Dir() / "go2";
  const fs::path moduleScript = inst.Dir() / "module.script";
  Json::Value left = WorkedExampleEyeData(1);
  left[NQS_KEY_LX] = -180.0;
  left[NQS_KEY_RX] = -120.0;
  std::ofstream(moduleScript) << "AWAIT " << go.string() << "\nSEND " << ScriptLine(WorkedExampleEyeData(1))
                              << "\nAWAIT " << go2.string() << "\nSEND " << ScriptLine(left) << "\n";
  const fs::path moduleResult = inst.Dir() / "module.txt";
  inst.AddProgram("noviq_systest_client", "NOVIQVaru");
  std::ofstream(inst.Dir() / "NOVIQVaru.args")
      << port << "\n5\n" << moduleResult.string() << "\n60000\n" << moduleScript.string() << "\n";
  auto app = Client::Connect(static_cast<uint16_t>(std::stoi(port)));
  ASSERT_TRUE(app);
  ASSERT_EQ(app->Register(CLIENT_TYPE_APP1), 0);
  Json::Value ask = NqsNewMessage(NQS_MSG_TURN_EYETRACK, CLIENT_TYPE_APP1);
  ask[NQS_KEY_ON_OFF_OPTION] = 1;
  ASSERT_TRUE(app->Send(ask));
  Json::Value ack;
  ASSERT_TRUE(app->ReceiveMsg(NQS_MSG_TURN_EYETRACK_ACK, &ack, WAIT_MS));
  // A module program still running elsewhere on the machine is waited for.
  ASSERT_TRUE(WaitForFileText(moduleResult, "ACK 0", READY_WAIT_MS)) << inst.ReadLogs();
  std::ofstream(go) << "";

  Json::Value b;
  ASSERT_TRUE(app->ReceiveMsg(NQS_MSG_WEAVE_BROADCAST, &b, WAIT_MS)) << inst.ReadLogs() << ReadFile(moduleResult);
  ASSERT_TRUE(b.isMember(NQS_KEY_SLANT)) << NqsWriteText(b);
  EXPECT_NEAR(Num(b[NQS_KEY_CTVIEW]), 11.33953, 6e-6);
  ASSERT_TRUE(WaitForFileText(Writes(), "0F447:", WAIT_MS)) << ReadFile(Writes());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Weaving got = LastWeaving(LastRegisterWrites(ReadFile(Writes())));
  EXPECT_EQ(got.pitch, kWorkedExample.pitch);
  EXPECT_EQ(got.slant, kWorkedExample.slant);
  EXPECT_EQ(got.phase, kWorkedExample.phase);
  EXPECT_EQ(got.sign, kWorkedExample.sign);

  // A view below zero reaches the controller folded into 0..27.
  std::ofstream(go2) << "";
  ASSERT_TRUE(app->ReceiveMsg(NQS_MSG_WEAVE_BROADCAST, &b, WAIT_MS)) << inst.ReadLogs() << ReadFile(moduleResult);
  EXPECT_NEAR(Num(b[NQS_KEY_CTVIEW]), kLeftView, 6e-6);
  for (DWORD waited = 0; waited < WAIT_MS; waited += 20) {
    got = LastWeaving(LastRegisterWrites(ReadFile(Writes())));
    if (got.phase != kWorkedExample.phase) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(got.pitch, kLeftOfCentre.pitch);
  EXPECT_EQ(got.slant, kLeftOfCentre.slant);
  EXPECT_EQ(got.phase, kLeftOfCentre.phase);
  EXPECT_EQ(got.sign, kLeftOfCentre.sign);

  // Pull the adapter: the simulator goes and Windows reports the removal.
  sim->Terminate(1);
  sim->Wait(5000);
  sim = nullptr;
  ASSERT_TRUE(Plug(DBT_DEVICEREMOVECOMPLETE));
  ASSERT_TRUE(WaitCount("Y6Device USB removed!", 1)) << inst.ReadLogs();
  EXPECT_TRUE(WaitCount("Y6Device is detached byUSB=1.", 1)) << inst.ReadLogs();
  EXPECT_TRUE(WaitCount("Init_default_status:0", 1)) << inst.ReadLogs();

  // Plug it in again: attached, in 2D, and ready once more at a later check.
  StartSim();
  ASSERT_TRUE(Plug(DBT_DEVICEARRIVAL));
  ASSERT_TRUE(WaitCount("Y6Device USB plug in!", 1)) << inst.ReadLogs();
  EXPECT_TRUE(WaitCount(kAttached, 2)) << inst.ReadLogs();
  EXPECT_TRUE(WaitCount(kReady, 2, READY_WAIT_MS)) << inst.ReadLogs();
}

}  // namespace
