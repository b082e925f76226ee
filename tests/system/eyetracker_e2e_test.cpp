// The eye-tracker bridge end to end: NOVIQService starts the real NOVIQVaru when
// an application asks for eye tracking; the bridge finds the Tobii stand-in's
// simulated viewer, registers as the module, and its eye data reaches the
// application as weave broadcasts that follow the viewer's head path.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "harness.h"

namespace {

using namespace systest;

constexpr DWORD WAIT_MS = 10000;
// The watchdog asks for the ready check 16 s after the start.
constexpr DWORD READY_WAIT_MS = 30000;

// The tracker, the bridge and the display controller installed, the service
// started and ready, and an application that asked for eye tracking.
void AskForEyeTracking(Installation& inst, std::unique_ptr<Client>* appOut, std::unique_ptr<ModuleReaper>* reaper) {
  // The tracker: a head moving across the box; the service's children inherit the setting.
  const fs::path viewer = inst.Dir() / "viewer.cfg";
  std::ofstream(viewer) << "rate_hz=60\nperiod_s=2\n";
  ASSERT_EQ(setenv("NOVIQ_TOBII_VIEWER", viewer.c_str(), 1), 0);
  // Without a filter and a display matrix the bridge gives zero positions and no face.
  std::ofstream(inst.Dir() / "config" / "varu.cfg")
      << "[KalmanFilterParameters]\nprocNoiseX=1\nprocNoiseDX=1\nprocNoiseY=1\nprocNoiseDY=1\nprocNoiseZ=1\n"
         "procNoiseDZ=1\n[Stereo_Matrix_RT_2]\nR00=1000\nR01=0\nR02=0\nR10=0\nR11=1000\nR12=0\nR20=0\nR21=0\n"
         "R22=1000\nT00=0\nT10=0\nT20=0\n";
  inst.AddProgram("platform_runtime_IS5LARGEPell_service", "tbdrv/platform_runtime_IS5LARGEPell_service");
  inst.AddProgram("NOVIQVaru");

  // The display controller on the CH341 link (display index 2), ready for the weaving.
  inst.AddProgram("y6sim");
  ASSERT_TRUE(inst.Start("y6sim"));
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

TEST(EyeTrackerEndToEnd, BridgeStartedOnRequestFeedsWeaveBroadcasts) {
  Installation inst;
  std::unique_ptr<ModuleReaper> reaper;
  std::unique_ptr<Client> app;
  ASSERT_NO_FATAL_FAILURE(AskForEyeTracking(inst, &app, &reaper));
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
  unsetenv("NOVIQ_TOBII_VIEWER");
}

// The module start is confirmed (the service answers the bridge's 19 with 21,
// the bridge's 22 reports the camera running), so eye tracking goes on past the
// 20 s wait for that confirmation: a minute of broadcasts without a gap.
TEST(EyeTrackerEndToEnd, BroadcastsGoOnForAMinuteWithoutGaps) {
  Installation inst;
  std::unique_ptr<ModuleReaper> reaper;
  std::unique_ptr<Client> app;
  ASSERT_NO_FATAL_FAILURE(AskForEyeTracking(inst, &app, &reaper));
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
  unsetenv("NOVIQ_TOBII_VIEWER");
}

}  // namespace
