// Plugging the display controller in and out as udev reports it: NOVIQService
// runs under udevbed's device testbed, y6sim plugs its CH341 adapter into the
// testbed while it runs and pulls it out on SIGUSR1 or when it stops. The
// service sees only udev.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "platform/testbed.h"
#include "platform/window.h"

namespace {

using namespace systest;

constexpr DWORD WAIT_MS = kStepMs;
// A register write follows an arrival at once: the attach sets 2D mode.
constexpr DWORD ARRIVAL_WRITE_MS = 5000;
constexpr const char* kPlugIn = "Y6Device USB plug in!";
constexpr const char* kRemoved = "Y6Device USB removed!";
constexpr const char* kAttached = "Y6Device attached [0A0B0C0D] with 2D mode.";
constexpr const char* kDetached = "Y6Device is detached byUSB=1.";
constexpr const char* kReady = "Y6Device ready FMV=1234 SN=0A0B0C0D ready=1";
// The view phase register and its value for the two viewers of the module's
// samples (worked by hand in display_e2e_test.cpp: eyes at x -30/30 give
// phase 11, 150 mm further left phase 13).
constexpr uint32_t kPhaseReg = 0xF447;
constexpr int kPhases[] = {11, 13};

// The console display state follows the connector's dpms; the kernel changes
// it without a uevent, so the service sees it by polling (once a second).
constexpr DWORD kDisplayPowerMs = 3000;

// A base EDID block of a monitor the service does not know: header, maker
// "ABC" (5 bits a letter), product 0x0001 and the checksum byte.
void WriteForeignEdid(const fs::path& file) {
  std::string e(128, '\0');
  const char header[8] = {0, '\xFF', '\xFF', '\xFF', '\xFF', '\xFF', '\xFF', 0};
  e.replace(0, 8, header, 8);
  const unsigned maker = 1u << 10 | 2u << 5 | 3u;
  e[8] = static_cast<char>(maker >> 8);
  e[9] = static_cast<char>(maker & 0xFF);
  e[10] = 1;
  e[18] = 1;
  e[19] = 4;
  unsigned sum = 0;
  for (int i = 0; i < 127; ++i) sum += static_cast<unsigned char>(e[i]);
  e[127] = static_cast<char>((256 - sum % 256) % 256);
  std::ofstream(file, std::ios::binary) << e;
}

// The phase register as y6sim last wrote it; -1 while unwritten.
int LastPhase(const std::string& text) {
  const std::map<uint32_t, uint8_t> last = LastRegisterWrites(text);
  const auto it = last.find(kPhaseReg);
  return it == last.end() ? -1 : it->second;
}

class DevicePlug : public ::testing::Test {
 protected:
  int Count(const std::string& text, const std::string& in) {
    int n = 0;
    for (size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + 1)) ++n;
    return n;
  }
  int Count(const std::string& text) { return Count(text, inst.ReadLogs()); }
  bool WaitCount(const std::string& text, int n, DWORD timeoutMs = WAIT_MS) {
    for (DWORD waited = 0; waited < timeoutMs; waited += 20) {
      if (Count(text) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  bool WaitPhase(int phase, DWORD timeoutMs) {
    for (DWORD waited = 0; waited < timeoutMs; waited += 20) {
      if (LastPhase(ReadFile(WritesFile())) == phase) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  fs::path WritesFile() { return inst.Dir() / "y6writes.txt"; }
  platform::ChildProcess* StartSim() {
    return inst.Start("y6sim", {"--writes", WritesFile().string(), "--fixture",
                                (fs::path(NOVIQ_SOURCE_DIR) / "sim/y6/fixtures/y6_default.ini").string()});
  }
  // y6sim's unplug/replug toggle.
  void Toggle(platform::ChildProcess* sim) {
    ASSERT_TRUE(platform::RunProgramForOutput("/bin/kill", {"-USR1", std::to_string(sim->Id())}, inst.Dir(), 1024,
                                              WAIT_MS, &ignored));
  }

  // The service under the testbed, with log level 2 set by a tray client; the
  // testbed's control socket reaches this test and the simulators it starts.
  platform::ChildProcess* StartUnderTestbed(uint16_t* port) {
    inst.AddProgram("y6sim");
    inst.AddProgram("udevbed");
    inst.AddProgram("NOVIQService");
    inst.SetConsoleSession("0");
    const fs::path pathFile = inst.Dir() / "udevbed.path";
    platform::ChildProcess* bed = inst.Start(
        "udevbed", {"/bin/sh", "-c", "printf %s \"$NOVIQ_UDEVBED\" > udevbed.path && exec ./NOVIQService"});
    *port = inst.WaitServicePort(WAIT_MS);
    if (bed == nullptr || *port == 0 || !WaitForFileText(pathFile, "udevbed.sock", WAIT_MS)) return nullptr;
    setenv(platform::kDeviceTestbedEnv, ReadFile(pathFile).c_str(), 1);
    // The hidden window has registered once it takes its first message.
    if (!inst.WaitForLog("MainWinMsg 0x218", WAIT_MS)) return nullptr;
    // The broadcast mode message is answered, which shows the script has run.
    Json::Value mode = NqsNewMessage(NQS_MSG_SET_BROADCAST_MODE, CLIENT_TYPE_TRAY);
    mode[NQS_KEY_BROADCAST_MODE] = 2;
    mode[NQS_KEY_STATISTICS_EN] = 0;
    mode[NQS_KEY_3DSHOW_EN] = 0;
    Json::Value level = NqsNewMessage(NQS_MSG_LOG_DEBUG_SETTING, CLIENT_TYPE_TRAY);
    level[NQS_KEY_LOG_DEBUG_SETTING] = 0x8200;
    const fs::path trayScript = inst.Dir() / "tray.script";
    std::ofstream(trayScript) << "SEND " << ScriptLine(level) << "\nSEND " << ScriptLine(mode) << "\n";
    const fs::path trayResult = inst.Dir() / "tray.txt";
    inst.AddProgram("noviq_systest_client", "NOVIQTray");
    inst.Start("NOVIQTray", {std::to_string(*port), "7", trayResult.string(), "120000", trayScript.string()});
    if (!WaitForFileText(trayResult, "MSG 108", WAIT_MS)) return nullptr;
    return bed;
  }
  // The starter's stop message ends the service, and udevbed with its exit code.
  void StopUnderTestbed(platform::ChildProcess* bed) {
    ASSERT_TRUE(PostWindowMessage(NQS_HIDDEN_WINDOW_TITLE, WM_NQ_SERVICE_STOP, 1, 0));
    EXPECT_EQ(WaitExit(bed, After(kStopWaitMs)), 0) << inst.ReadLogs();
  }
  Installation inst;
  std::string ignored;
};

TEST_F(DevicePlug, UnplugReplugAndForeignDevices) {
  uint16_t port = 0;
  platform::ChildProcess* bed = StartUnderTestbed(&port);
  ASSERT_NE(bed, nullptr) << inst.ReadLogs();

  // Eye tracking on, with a module that sends one sample per go file; the
  // viewer moves between them, so each sample changes the view phase.
  std::vector<fs::path> go;
  const fs::path moduleScript = inst.Dir() / "module.script";
  {
    std::ofstream script(moduleScript);
    // The module reports its camera open, as NOVIQVaru does, so the service keeps it.
    Json::Value started = NqsNewMessage(NQS_MSG_CAMERA_STATUS, CLIENT_TYPE_EYETRACK_MODULE);
    started[NQS_KEY_CURRENT_CAMERA_STATUS] = 1;
    script << "SEND " << ScriptLine(started) << "\n";
    for (int i = 0; i < 2; ++i) {
      go.push_back(inst.Dir() / ("go" + std::to_string(i)));
      Json::Value sample = WorkedExampleEyeData(1);
      sample[NQS_KEY_LX] = -30.0 - 150.0 * i;
      sample[NQS_KEY_RX] = 30.0 - 150.0 * i;
      script << "AWAIT " << go.back().string() << "\nSEND " << ScriptLine(sample) << "\n";
    }
  }
  const fs::path moduleResult = inst.Dir() / "module.txt";
  inst.AddProgram("noviq_systest_client", "NOVIQVaru");
  std::ofstream(inst.Dir() / "NOVIQVaru.args")
      << port << "\n5\n" << moduleResult.string() << "\n120000\n" << moduleScript.string() << "\n";
  auto app = Client::Connect(port);
  ASSERT_TRUE(app);
  ASSERT_EQ(app->Register(CLIENT_TYPE_APP1), 0);
  Json::Value ask = NqsNewMessage(NQS_MSG_TURN_EYETRACK, CLIENT_TYPE_APP1);
  ask[NQS_KEY_ON_OFF_OPTION] = 1;
  ASSERT_TRUE(app->Send(ask));
  ASSERT_TRUE(WaitForFileText(moduleResult, "ACK 0", kReadyWaitMs)) << inst.ReadLogs();

  // y6sim starts: its adapter arrives and the controller is attached, then ready.
  platform::ChildProcess* sim = StartSim();
  ASSERT_NE(sim, nullptr);
  ASSERT_TRUE(WaitCount(kPlugIn, 1)) << inst.ReadLogs();
  ASSERT_TRUE(WaitCount(kAttached, 1)) << inst.ReadLogs();
  ASSERT_TRUE(WaitCount(kReady, 1, kReadyWaitMs)) << inst.ReadLogs();
  std::ofstream(go[0]) << "";
  ASSERT_TRUE(WaitPhase(kPhases[0], WAIT_MS)) << ReadFile(WritesFile());

  // SIGUSR1 pulls it out.
  Toggle(sim);
  ASSERT_TRUE(WaitCount(kRemoved, 1)) << inst.ReadLogs();
  EXPECT_TRUE(WaitCount(kDetached, 1)) << inst.ReadLogs();

  // Other devices come and go unnoticed: a CH340 (same vendor, product 7523)
  // and a device of another vendor with the adapter's product id.
  for (auto ids : {std::pair<unsigned, unsigned>{0x1A86, 0x7523}, {0x046D, 0x5512}}) {
    std::string error;
    auto foreign = platform::TestbedDevice::AddUsb(ids.first, ids.second, "OTHER", &error);
    ASSERT_TRUE(foreign) << error;
  }

  // SIGUSR1 again plugs it in: registers are written at once and weaving
  // reaches the controller after the next ready check.
  const int writesBefore = static_cast<int>(ReadFile(WritesFile()).size());
  Toggle(sim);
  ASSERT_TRUE(WaitCount(kPlugIn, 2)) << inst.ReadLogs();
  const auto arrived = std::chrono::steady_clock::now();
  bool written = false;
  while (!written && std::chrono::steady_clock::now() - arrived < std::chrono::milliseconds(ARRIVAL_WRITE_MS)) {
    written = static_cast<int>(ReadFile(WritesFile()).size()) > writesBefore;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(written) << "no register write within 5 s of the arrival";
  // The foreign devices, handled before this arrival, changed nothing.
  EXPECT_EQ(Count(kPlugIn), 2);
  EXPECT_EQ(Count(kRemoved), 1);
  ASSERT_TRUE(WaitCount(kReady, 2, kReadyWaitMs)) << inst.ReadLogs();
  std::ofstream(go[1]) << "";
  ASSERT_TRUE(WaitPhase(kPhases[1], WAIT_MS)) << ReadFile(WritesFile());

  // Stopping y6sim pulls its adapter out; starting it again plugs it in.
  sim->Terminate(1);
  sim->Wait(WAIT_MS);
  ASSERT_TRUE(WaitCount(kRemoved, 2)) << inst.ReadLogs();
  sim = StartSim();
  ASSERT_NE(sim, nullptr);
  ASSERT_TRUE(WaitCount(kPlugIn, 3)) << inst.ReadLogs();
  ASSERT_TRUE(WaitCount(kAttached, 3)) << inst.ReadLogs();

  StopUnderTestbed(bed);
}

// A display switched off detaches the controller, switched on again runs the
// resume check; the display is a connector of the testbed whose dpms changes.
// A disabled connector beside it does not hold the display on.
// The detach and the check log without a controller, so y6sim is not needed.
TEST_F(DevicePlug, DisplayPowerFollowsTheConnectorsDpms) {
  uint16_t port = 0;
  platform::ChildProcess* bed = StartUnderTestbed(&port);
  ASSERT_NE(bed, nullptr) << inst.ReadLogs();
  const fs::path edid = inst.Dir() / "monitor.edid";
  WriteForeignEdid(edid);
  std::string error;
  auto monitor = platform::TestbedDevice::AddConnector("card0-HDMI-A-1", edid, &error);
  ASSERT_TRUE(monitor) << error;

  const struct Step {
    const char* dpms;
    const char* monitorLine;
    const char* standbyLine;
    const char* deviceLine;
  } steps[] = {
      {"Off", "Monitor is turn off.", "Monitor STANDBY type = 0", "Y6Device is detached byUSB="},
      {"On", "Monitor is turn on.", "Monitor STANDBY type = 1", "Y6Device_ResumeCheck"},
  };
  for (const Step& step : steps) {
    const int monitorLines = Count(step.monitorLine);
    const int standbyLines = Count(step.standbyLine);
    const int deviceLines = Count(step.deviceLine);
    ASSERT_TRUE(monitor->SetDpms(step.dpms, &error)) << error;
    EXPECT_TRUE(WaitCount(step.monitorLine, monitorLines + 1, kDisplayPowerMs)) << step.dpms << inst.ReadLogs();
    EXPECT_TRUE(WaitCount(step.standbyLine, standbyLines + 1, kDisplayPowerMs)) << step.dpms;
    EXPECT_TRUE(WaitCount(step.deviceLine, deviceLines + 1, kDisplayPowerMs)) << step.dpms;
  }
  std::string refused;
  EXPECT_FALSE(monitor->SetDpms("Dim", &refused));
  EXPECT_NE(refused.find("error"), std::string::npos) << refused;

  // A laptop panel the desktop turned off (lid closed beside the monitor)
  // stays connected with its dpms On: the monitor going off still turns the
  // display off.
  auto panel = platform::TestbedDevice::AddConnector("card0-eDP-1", edid, &error);
  ASSERT_TRUE(panel) << error;
  ASSERT_TRUE(panel->SetEnabled(false, &error)) << error;
  const char* off = "Monitor is turn off.";
  const int offLines = Count(off);
  ASSERT_TRUE(monitor->SetDpms("Off", &error)) << error;
  EXPECT_TRUE(WaitCount(off, offLines + 1, kDisplayPowerMs)) << inst.ReadLogs();

  monitor.reset();
  panel.reset();
  StopUnderTestbed(bed);
}

// A burst of 1,000 events, 500 arrivals and removals of a second adapter,
// then one more arrival: the service keeps answering and ends attached.
TEST_F(DevicePlug, BurstLeavesTheLastState) {
  uint16_t port = 0;
  platform::ChildProcess* bed = StartUnderTestbed(&port);
  ASSERT_NE(bed, nullptr) << inst.ReadLogs();
  auto app = Client::Connect(port);
  ASSERT_TRUE(app);
  ASSERT_EQ(app->Register(CLIENT_TYPE_APP1), 0);
  platform::ChildProcess* sim = StartSim();
  ASSERT_NE(sim, nullptr);
  ASSERT_TRUE(WaitCount(kAttached, 1)) << inst.ReadLogs();
  for (int i = 0; i < 500; ++i) {
    std::string error;
    auto burst = platform::TestbedDevice::AddUsb(0x1A86, 0x5512, "BURST", &error);
    ASSERT_TRUE(burst) << error << " at " << i;
  }
  std::string error;
  auto last = platform::TestbedDevice::AddUsb(0x1A86, 0x5512, "BURST", &error);
  ASSERT_TRUE(last) << error;
  Json::Value status = NqsNewMessage(NQS_MSG_GET_STATUS_WORDS, CLIENT_TYPE_APP1);
  ASSERT_TRUE(app->Send(status));
  Json::Value reply;
  EXPECT_TRUE(app->ReceiveMsg(NQS_MSG_STATUS_WORDS, &reply, WAIT_MS));
  ASSERT_TRUE(WaitCount(kPlugIn, 1 + 501, 3 * WAIT_MS)) << Count(kPlugIn);
  EXPECT_EQ(Count(kRemoved), 500);
  // The first burst arrival finds the controller attached already; each
  // later one follows a removal and attaches again.
  ASSERT_TRUE(WaitCount(kAttached, 1 + 500, 3 * WAIT_MS)) << Count(kAttached);
  const std::string logs = inst.ReadLogs();
  EXPECT_GT(logs.rfind(kAttached), logs.rfind(kDetached)) << "the last arrival wins";
  ASSERT_TRUE(app->Send(status));
  EXPECT_TRUE(app->ReceiveMsg(NQS_MSG_STATUS_WORDS, &reply, WAIT_MS));

  last.reset();
  StopUnderTestbed(bed);
}

}  // namespace
