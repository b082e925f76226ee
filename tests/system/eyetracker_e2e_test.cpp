// The eye-tracker bridge end to end: NOVIQService starts the real NOVIQVaru when
// an application asks for eye tracking; the bridge finds the Tobii stand-in's
// simulated viewer, registers as the module, and its eye data reaches the
// application as weave broadcasts that follow the viewer's head path and the
// display controller as weaving writes. Without a tracker the bridge reports
// its failure and the service gives the module up after its bounded restarts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "harness.h"

namespace {

using namespace systest;

constexpr DWORD WAIT_MS = kStepMs;
// The watchdog asks for the ready check 16 s after the start.
constexpr DWORD READY_WAIT_MS = kReadyWaitMs;
// One bridge run without a tracker: five enumeration attempts 500 ms apart, a
// runtime restart, 1000 ms, one more attempt, 500 ms after the report; then the
// service's next main-loop turn starts the next run. Four runs (the first and
// three restarts), each with room for its start-up and its steps.
constexpr DWORD NO_TRACKER_RUNS_MS = 4 * (5 * 500 + 1000 + 500 + kMainLoopMs + 2 * kStepMs);

// The Stream Engine stand-in finds its tracker through NOVIQ_TOBII_VIEWER, which
// the service's children inherit; no test leaves it behind.
class EyeTrackerEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("NOVIQ_TOBII_VIEWER"); }
  void TearDown() override { unsetenv("NOVIQ_TOBII_VIEWER"); }

  // The bridge with its runtime installer, as the service starts it for module 1.
  void InstallBridge() {
    inst.AddProgram("platform_runtime_IS5LARGEPell_service", "tbdrv/platform_runtime_IS5LARGEPell_service");
    inst.AddProgram("NOVIQVaru");
  }
  int Count(const std::string& text) const {
    const std::string logs = inst.ReadLogs();
    int n = 0;
    for (size_t at = logs.find(text); at != std::string::npos; at = logs.find(text, at + 1)) ++n;
    return n;
  }

  // The tracker, the bridge and the display controller installed, the service
  // started and ready, and an application that asked for eye tracking.
  void AskForEyeTracking(std::unique_ptr<Client>* appOut, std::unique_ptr<ModuleReaper>* reaper) {
  // The tracker: a head moving across the box; the service's children inherit the setting.
  const fs::path viewer = inst.Dir() / "viewer.cfg";
  std::ofstream(viewer) << "rate_hz=60\nperiod_s=2\n";
  ASSERT_EQ(setenv("NOVIQ_TOBII_VIEWER", viewer.c_str(), 1), 0);
  // Without a filter and a display matrix the bridge gives zero positions and no face.
  std::ofstream(inst.Dir() / "config" / "varu.cfg")
      << "[KalmanFilterParameters]\nprocNoiseX=1\nprocNoiseDX=1\nprocNoiseY=1\nprocNoiseDY=1\nprocNoiseZ=1\n"
         "procNoiseDZ=1\n[Stereo_Matrix_RT_2]\nR00=1000\nR01=0\nR02=0\nR10=0\nR11=1000\nR12=0\nR20=0\nR21=0\n"
         "R22=1000\nT00=0\nT10=0\nT20=0\n";
  InstallBridge();

  // The display controller on the CH341 link (display index 2), ready for the weaving.
  inst.AddProgram("y6sim");
  ASSERT_TRUE(inst.Start("y6sim", {"--writes", Writes().string()}));
  for (int i = 0; i < 1000 && !fs::exists(inst.Dir() / "run" / "y6sim.port"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  platform::ChildProcess* service = inst.StartService();
  ASSERT_TRUE(service);
  *reaper = std::make_unique<ModuleReaper>(inst, service);
  auto app = Client::Connect(inst.WaitServicePort(WAIT_MS));
  ASSERT_TRUE(app);
  ASSERT_TRUE(inst.WaitForLog("Y6Device ready FMV=", READY_WAIT_MS)) << inst.ReadLogs();

  ASSERT_EQ(app->Register(CLIENT_TYPE_APP1), 0);
  Json::Value ask = NqsNewMessage(NQS_MSG_TURN_EYETRACK, CLIENT_TYPE_APP1);
  ask[NQS_KEY_ON_OFF_OPTION] = 1;
  ASSERT_TRUE(app->Send(ask));
  Json::Value msg;
  ASSERT_TRUE(app->ReceiveMsg(NQS_MSG_TURN_EYETRACK_ACK, &msg, WAIT_MS));

  *appOut = std::move(app);
}

  fs::path Writes() const { return inst.Dir() / "y6writes.txt"; }

  Installation inst;
};

TEST_F(EyeTrackerEndToEnd, BridgeStartedOnRequestFeedsWeaveBroadcasts) {
  std::unique_ptr<ModuleReaper> reaper;
  std::unique_ptr<Client> app;
  ASSERT_NO_FATAL_FAILURE(AskForEyeTracking(&app, &reaper));
  Json::Value msg;
  // The bridge starts, finds the tracker and registers as the module (only a
  // module's eye data is broadcast); a module program still running elsewhere on
  // the machine is waited for first.
  std::set<double> lx;
  int faces = 0;
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(app->ReceiveMsg(NQS_MSG_WEAVE_BROADCAST, &msg, READY_WAIT_MS)) << inst.ReadLogs();
    EXPECT_EQ(msg[NQS_KEY_CLIENT_TYPE].asInt(), CLIENT_TYPE_BROADCAST);
    if (msg[NQS_KEY_FACE_NUM].asInt() > 0) {
      ++faces;
      lx.insert(msg[NQS_KEY_LX].asDouble());
      EXPECT_NE(msg[NQS_KEY_LZ].asDouble(), 0.0);
    }
  }
  EXPECT_GT(faces, 20);
  EXPECT_GT(lx.size(), 10u) << "the eyes follow the moving head";
  EXPECT_TRUE(inst.WaitForLog("Started EyeTrack module ok", WAIT_MS)) << inst.ReadLogs();

  // Each face sample's weaving went to the controller: pitch and slant words to
  // 0xF4C8, view phase and slant sign to 0xF447; the phase follows the head.
  std::set<std::string> phases;
  int weavings = 0;
  std::istringstream lines(ReadFile(Writes()));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("0F4C8: ", 0) == 0) ++weavings;
    if (line.rfind("0F447: ", 0) == 0) phases.insert(line.substr(7, 2));
  }
  EXPECT_GT(weavings, 10) << ReadFile(Writes());
  EXPECT_GT(phases.size(), 2u) << ReadFile(Writes());
}

TEST_F(EyeTrackerEndToEnd, WithoutATrackerTheServiceGivesTheModuleUp) {
  InstallBridge();
  ASSERT_TRUE(inst.StartService());
  auto app = Client::Connect(inst.WaitServicePort(WAIT_MS));
  ASSERT_TRUE(app);
  ASSERT_EQ(app->Register(CLIENT_TYPE_APP1), 0);
  Json::Value ask = NqsNewMessage(NQS_MSG_TURN_EYETRACK, CLIENT_TYPE_APP1);
  ask[NQS_KEY_ON_OFF_OPTION] = 1;
  ASSERT_TRUE(app->Send(ask));
  Json::Value msg;
  ASSERT_TRUE(app->ReceiveMsg(NQS_MSG_TURN_EYETRACK_ACK, &msg, WAIT_MS));

  // Every run of the bridge ends in "no tracker" (camera status 2), which it
  // reports to the service. The service restarts it three times,
  // then gives the module up, closes it and withdraws the request; it never
  // falls back to the time-out of the camera notice.
  ASSERT_TRUE(inst.WaitForLog("Clear all requests and close eyetrack module.", NO_TRACKER_RUNS_MS)) << inst.ReadLogs();
  const std::string logs = inst.ReadLogs();
  EXPECT_NE(logs.find("Failed to enumerate local device again! ERR"), std::string::npos) << logs;
  EXPECT_NE(logs.find("EyeTrack camera open failed 4 times in a row, give up the module."), std::string::npos)
      << logs;
  EXPECT_EQ(logs.find("The ack of EyeTrack notice is timeout."), std::string::npos) << logs;
  const int starts = Count("Start EyeTrack...\n");
  EXPECT_EQ(starts, 4) << logs;

  // Nobody wants eye tracking any more: no further start in the next turns.
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * kMainLoopMs));
  EXPECT_EQ(Count("Start EyeTrack...\n"), starts) << inst.ReadLogs();
  for (auto pid : platform::FindProcessesByImage("NOVIQVaru.exe")) {
    EXPECT_NE(platform::ProcessProgramPath(pid).parent_path(), inst.Dir()) << "the bridge still runs";
  }
}

// The module start is confirmed (the service answers the bridge's 19 with 21,
// the bridge's 22 reports the camera running), so eye tracking goes on past the
// 20 s wait for that confirmation: a minute of broadcasts without a gap.
TEST_F(EyeTrackerEndToEnd, BroadcastsGoOnForAMinuteWithoutGaps) {
  std::unique_ptr<ModuleReaper> reaper;
  std::unique_ptr<Client> app;
  ASSERT_NO_FATAL_FAILURE(AskForEyeTracking(&app, &reaper));
  Json::Value msg;
  ASSERT_TRUE(app->ReceiveMsg(NQS_MSG_WEAVE_BROADCAST, &msg, READY_WAIT_MS)) << inst.ReadLogs();

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto last = start;
  Clock::duration longestGap{};
  int count = 1;
  while (Clock::now() - start < std::chrono::seconds(60)) {
    ASSERT_TRUE(app->ReceiveMsg(NQS_MSG_WEAVE_BROADCAST, &msg, 5000))
        << "broadcasts stopped after " << count << "\n" << inst.ReadLogs();
    const auto now = Clock::now();
    longestGap = std::max(longestGap, now - last);
    last = now;
    ++count;
  }
  EXPECT_LE(longestGap, std::chrono::seconds(1)) << inst.ReadLogs();
  EXPECT_TRUE(inst.WaitForLog("Started EyeTrack module ok", WAIT_MS));
  EXPECT_EQ(inst.ReadLogs().find("The ack of EyeTrack notice is timeout."), std::string::npos) << inst.ReadLogs();
}

}  // namespace
