/*
 * Feeds messages from fake peers into DispatchClientMessage and checks the replies, the stored
 * face data, the runtime state and the mode switches that follow. The state under test is global,
 * so the fixture resets it around each test. It also puts TestTick and RecordSwitch in place of
 * the clock and the mode switcher: time moves when a test assigns g_now, and a switch ends up in
 * g_switches. The switching tests arm first, through ElacOnSetMode, and then send eye data at
 * chosen ticks, because the timers are evaluated when such a message is dispatched.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "common/registry.h"
#include "core/dispatcher.h"
#include "core/dispatcher_cases.h"
#include "core/state_store.h"
#include "core/tests/road_test_util.h"
#include "display/tests/display_test_util.h"
#include "display/weaving/weave_params.h"

using namespace roadtest;

namespace {

using CM = std::lock_guard<CritSec>;

std::atomic<uint32_t> g_now{0};
uint32_t TestTick() { return g_now.load(); }

std::mutex g_switchLock;
std::vector<SwitchModeRecord> g_switches;
int RecordSwitch(const SwitchModeRecord* r) {
  std::lock_guard<std::mutex> lock(g_switchLock);
  g_switches.push_back(*r);
  return 0;
}
// Returns a copy, so callers can index it without holding g_switchLock.
std::vector<SwitchModeRecord> Switches() {
  std::lock_guard<std::mutex> lock(g_switchLock);
  return g_switches;
}

class RoadDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CreateStateEvents();
    {
      CM lock(g_csClients);
      ClientManage::ClearAll();
    }
    ResetFaceData();
    ResetRuntimeState();
    ResetElacState();
    SetElacTickSource(TestTick);
    SetElacModeSwitcher(RecordSwitch);
    {
      std::lock_guard<std::mutex> lock(g_switchLock);
      g_switches.clear();
    }
    // Both enable flags are on so that Arm() takes effect. T2 (no face, to 2D) and T3 (face, to
    // 3D) differ, so a timeline shows which delay was applied.
    g_ElacEnable = 1;
    g_3DShowEnable = 1;
    g_ElacMode = 0;
    g_ElacT2 = 1000;
    g_ElacT3 = 500;
    g_now = 0;
  }
  void TearDown() override {
    SetElacTickSource(nullptr);
    SetElacModeSwitcher(nullptr);
    ResetElacState();
    g_ElacEnable = g_3DShowEnable = g_ElacMode = g_ElacT2 = g_ElacT3 = 0;
    g_WakeupMainLoop.load()->Reset();
    CM lock(g_csClients);
    ClientManage::ClearAll();
  }

  static FaceData Face() {
    CM lock(g_csFaceData);
    return g_FaceData;
  }
  // 2 after a sample with a face, 1 after one without, 0 after a reset.
  static uint32_t FaceState() { return GetRuntimeState().faceState; }

  // The tray's 3D request (hardware mode 1) that arms the switching.
  static void Arm() {
    SwitchModeRecord req{};
    req.clientType = 7;
    req.mode = 1;
    req.bypassFilmSwitch = 1;
    req.hwMode = 1;
    // The second argument is the sender's registered type, which decides whether the request arms;
    // req.clientType is just data that later switch records carry on.
    ElacOnSetMode(&req, 7);
  }
};

// ---- keep-alive ----

TEST_F(RoadDispatchTest, KeepAliveIsAnsweredWithTheStatedTypeOnlyToIdentifiedClients) {
  Peer app = AddPeer(1);
  Peer stranger = AddPeer(-1);
  // The app is registered as 1 but states 3, and the reply carries 3: the stated type is echoed,
  // not the registered one.
  DispatchClientMessage(Msg(NQS_MSG_KEEP_ALIVE, 3), app.id);
  DispatchClientMessage(Msg(NQS_MSG_KEEP_ALIVE, 3), stranger.id);
  ASSERT_EQ(app.conn->Received().size(), 1u);
  EXPECT_EQ(app.conn->Received()[0], Msg(NQS_MSG_KEEP_ALIVE_ACK, 3));
  EXPECT_TRUE(stranger.conn->Received().empty());
}

TEST_F(RoadDispatchTest, KeepAliveAnswersAreCountedAndOnlyARegisteredPeerIsMarkedAlive) {
  Peer app = AddPeer(1);
  Peer peer = AddPeer(6);
  DispatchClientMessage(Msg(NQS_MSG_KEEP_ALIVE_ACK, 6), app.id);  // states 6, registered 1
  DispatchClientMessage(Msg(NQS_MSG_KEEP_ALIVE_ACK, 6), app.id);
  EXPECT_EQ(SlotOf(app.id).keepAliveAnswers, 2);
  // Both answers were counted, yet the alive flag stays 0 because the sender's registered type is
  // 1. Below, a peer registered as 6 sets it although it states 1.
  EXPECT_EQ(GetPeerAlive(), 0u);
  DispatchClientMessage(Msg(NQS_MSG_KEEP_ALIVE_ACK, 1), peer.id);
  EXPECT_EQ(SlotOf(peer.id).keepAliveAnswers, 1);
  EXPECT_EQ(GetPeerAlive(), 1u);
}

// ---- eye data ----

TEST_F(RoadDispatchTest, EyeDataIsAcceptedOnlyFromRegisteredModuleAndEyeDataTypes) {
  struct Case {
    int registered;
    bool accepted;
  };
  const Case cases[] = {{5, true}, {0, true}, {7, false}, {1, false}, {8, false}, {-1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.registered);
    // Without the resets, an accepted sample from an earlier case would leave FACENUM 1 and state
    // 2 behind and make a rejected one look accepted.
    ResetFaceData();
    ResetRuntimeState();
    Peer p = AddPeer(c.registered);
    // Every sender states type 5: only the registered type counts.
    DispatchClientMessage(EyeData(5, 1, -30, 10, 600, 30, 12, 604), p.id);
    EXPECT_EQ(Face().FACENUM, c.accepted ? 1 : 0);
    EXPECT_EQ(FaceState(), c.accepted ? 2u : 0u);
  }
}

TEST_F(RoadDispatchTest, EyeDataStoresTheSampleAndAFaceLessOneKeepsThePreviousPositions) {
  Peer module = AddPeer(5);
  DispatchClientMessage(EyeData(5, 1, -30, 10, 600, 31, 12, 605), module.id);
  FaceData f = Face();
  EXPECT_EQ(f.EYETRACKID, 1);
  EXPECT_FLOAT_EQ(f.LX, -30.0f);
  EXPECT_FLOAT_EQ(f.RZ, 605.0f);
  // Midpoints of the left and right values sent: (-30 + 31) / 2 = 0.5, (10 + 12) / 2 = 11, (600 +
  // 605) / 2 = 602.5.
  EXPECT_FLOAT_EQ(f.MX, 0.5f);
  EXPECT_FLOAT_EQ(f.MY, 11.0f);
  EXPECT_FLOAT_EQ(f.MZ, 602.5f);
  EXPECT_EQ(f.FX, -5);
  EXPECT_EQ(f.FH, 130);
  EXPECT_EQ(FaceState(), 2u);

  Json::Value none = EyeData(5, 0, 1, 2, 3, 4, 5, 6);
  // The new id must be stored although the positions are not: taking them would give LX 1 and MZ
  // 4.5.
  none[NQS_KEY_EYETRACKID] = 2;
  DispatchClientMessage(none, module.id);
  FaceData g = Face();
  EXPECT_EQ(g.FACENUM, 0);
  EXPECT_EQ(g.EYETRACKID, 2);
  EXPECT_FLOAT_EQ(g.LX, -30.0f);
  EXPECT_FLOAT_EQ(g.MZ, 602.5f);
  EXPECT_EQ(g.FX, -5);
  EXPECT_EQ(FaceState(), 1u);
}

TEST_F(RoadDispatchTest, AMalformedEyeDataMemberDropsTheWholeSample) {
  Peer module = AddPeer(5);
  DispatchClientMessage(EyeData(5, 1, -30, 10, 600, 30, 10, 600), module.id);
  {
    // Cleared by hand, since the valid sample left it at 2; a bad sample that got processed would
    // make it non-zero again.
    CM lock(g_csRuntime);
    g_RuntimeState.faceState = 0;
  }
  for (const char* bad : {"text", "1e300"}) {
    SCOPED_TRACE(bad);
    Json::Value m = EyeData(5, 3, 1, 1, 1, 1, 1, 1);
    Json::Value v;
    if (std::string(bad) == "text") {
      v = "abc";
    } else {
      v = 1e300;  // no 32-bit float holds it
    }
    // Just this one member is bad; the other values (3 faces, LX 1) are well-formed and would show
    // up below if the sample were stored in part.
    m[NQS_KEY_RY] = v;
    DispatchClientMessage(m, module.id);
    EXPECT_EQ(Face().FACENUM, 1);
    EXPECT_FLOAT_EQ(Face().LX, -30.0f);
    EXPECT_EQ(FaceState(), 0u);
  }
}

// ---- settings ----

TEST_F(RoadDispatchTest, TrayOptionsReadFromTheRegistryWithMissingValuesAsZero) {
  displaytest::TempRegistry reg;
  const char* key = "SOFTWARE\\NOVIQ\\Tray";
  // A marker value: ELAC_MODE 1 is in the registry, but with ELAC missing it must not be taken
  // over.
  g_ElacMode = 7;
  RegWriteDword(HKEY_LOCAL_MACHINE, key, "ELAC_MODE", 1);
  RegWriteDword(HKEY_LOCAL_MACHINE, key, "T2", 1500);
  LoadTrayOptions();  // ELAC missing: off, the mode keeps its value
  EXPECT_EQ(g_ElacEnable.load(), 0);
  EXPECT_EQ(g_ElacMode.load(), 7);
  EXPECT_EQ(g_ElacT2.load(), 1500);
  EXPECT_EQ(g_ElacT3.load(), 0);

  RegWriteDword(HKEY_LOCAL_MACHINE, key, "ELAC", 1);
  RegWriteDword(HKEY_LOCAL_MACHINE, key, "T3", 2500);
  Peer app = AddPeer(-1);  // 115 counts from any client
  Json::Value reload = Msg(NQS_MSG_RELOAD_TRAY_OPTIONS, 7);
  reload[NQS_KEY_ENABLE] = "not read";
  DispatchClientMessage(reload, app.id);
  EXPECT_EQ(g_ElacEnable.load(), 1);
  EXPECT_EQ(g_ElacMode.load(), 1);
  EXPECT_EQ(g_ElacT3.load(), 2500);
  EXPECT_TRUE(app.conn->Received().empty());
}

// ---- automatic 2D/3D switching ----

TEST_F(RoadDispatchTest, SwitchingTimelineOnTheInjectedClock) {
  Peer module = AddPeer(5);
  Arm();
  EXPECT_EQ(g_ElacState.load(), 1);
  struct Step {
    uint32_t t;
    int faceNum;
    int32_t state;       // g_ElacState afterwards
    std::size_t switches;  // mode switches posted so far
    int film;            // the module slot's film request afterwards
  };
  // The comparisons are strict. The hold-off starts at 100 and passes at 6101 (6001 > 6000); the
  // no-face timer then starts at 6101 and passes at 7102 (1001 > 1000); the face timer starts at
  // 7200 and passes at 7701 (501 > 500).
  const Step steps[] = {
      {100, 1, 1, 0, 0},    // first message after arming starts the hold-off
      {3000, 0, 1, 0, 0},   // within the hold-off
      {6100, 0, 1, 0, 0},   // exactly 6000 ms: not passed yet
      {6101, 0, 1, 0, 0},   // passed: no face since now
      {7101, 0, 1, 0, 0},   // 1000 ms does not exceed T2
      {7102, 0, 3, 1, 0},   // to 2D
      {7150, -1, 3, 1, 0},  // a negative FACENUM changes nothing
      {7200, 1, 3, 1, 0},   // face seen since now
      {7700, 1, 3, 1, 0},
      {7701, 1, 1, 2, 1},   // to 3D
      {8300, 1, 1, 2, 1},   // the face timer restarts ...
      {8801, 1, 1, 2, 1},   // ... and runs out without a new switch
      {9000, 0, 1, 2, 1},
      {10000, 0, 1, 2, 1},
      {10001, 0, 3, 3, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.t);
    g_now = s.t;
    // Cleared before each step, so the check after the loop proves that the last message, the one
    // that switches at 10001, signalled it.
    g_WakeupMainLoop.load()->Reset();
    DispatchClientMessage(EyeData(5, s.faceNum, -30, 10, 600, 30, 10, 600), module.id);
    EXPECT_EQ(g_ElacState.load(), s.state);
    EXPECT_EQ(Switches().size(), s.switches);
    EXPECT_EQ(SlotOf(module.id).filmRequest, s.film);
  }
  const std::vector<SwitchModeRecord> sw = Switches();
  ASSERT_EQ(sw.size(), 3u);
  // 2D: mode 3; 3D: mode 1. The armed request's other words are kept.
  EXPECT_EQ(sw[0].hwMode, 3);
  EXPECT_EQ(sw[0].option, 3);
  EXPECT_EQ(sw[0].is2D, 0);
  EXPECT_EQ(sw[1].hwMode, 1);
  EXPECT_EQ(sw[1].option, 1);
  for (const SwitchModeRecord& r : sw) {
    EXPECT_EQ(r.replySocket, 0);
    EXPECT_EQ(r.clientType, 7);
    EXPECT_EQ(r.y6Enable, 0);
    EXPECT_EQ(r.focusDepth, 63);
    EXPECT_EQ(r.mode, 1);
    EXPECT_EQ(r.bypassFilmSwitch, 1);
  }
  EXPECT_EQ(g_WakeupMainLoop.load()->Wait(0), WAIT_OBJECT_0);
}

TEST_F(RoadDispatchTest, FlatTwoDModeAndZeroDelaysSwitchAtTheSecondMessageAfterTheHoldOff) {
  // g_ElacMode 1 selects hardware mode 4 and state 4 for 2D, where 0 gives 3 and 3.
  g_ElacMode = 1;
  g_ElacT2 = 0;
  g_ElacT3 = 0;
  Peer module = AddPeer(0);
  g_now = 0xFFFFF000u;  // the tick wraps during the hold-off
  Arm();
  DispatchClientMessage(EyeData(0, 0, 0, 0, 1, 0, 0, 1), module.id);
  // The sum wraps to 1905, but the unsigned difference to the start is still 6001, so the hold-off
  // passes and the no-face timer starts.
  g_now = 0xFFFFF000u + 6001u;
  DispatchClientMessage(EyeData(0, 0, 0, 0, 1, 0, 0, 1), module.id);
  EXPECT_TRUE(Switches().empty());
  // With T2 at 0 the timer still needs a difference above 0, so the switch comes one tick later.
  g_now = g_now + 1;
  DispatchClientMessage(EyeData(0, 0, 0, 0, 1, 0, 0, 1), module.id);
  ASSERT_EQ(Switches().size(), 1u);
  EXPECT_EQ(Switches()[0].hwMode, 4);
  EXPECT_EQ(Switches()[0].is2D, 1);
  EXPECT_EQ(Switches()[0].option, 10);
  EXPECT_EQ(g_ElacState.load(), 4);
}

TEST_F(RoadDispatchTest, ArmingNeedsATray3DRequestWithElacAnd3DShowAndAnyOther85Disarms) {
  struct Case {
    int enable, show, registered, hwMode;
    int armed;
  };
  const Case cases[] = {
      {1, 1, 7, 1, 1}, {0, 1, 7, 1, 0}, {1, 0, 7, 1, 0}, {1, 1, 1, 1, 0}, {1, 1, 7, 3, 0},
  };
  for (const Case& c : cases) {
    ResetElacState();
    // Set beforehand, so that a 0 afterwards shows that the request disarmed and did not merely
    // fail to arm.
    g_ElacArmed = 1;
    g_ElacEnable = c.enable;
    g_3DShowEnable = c.show;
    SwitchModeRecord req{};
    req.hwMode = c.hwMode;
    req.clientType = 7;  // the stated type is always the tray's
    ElacOnSetMode(&req, c.registered);
    EXPECT_EQ(g_ElacArmed.load(), c.armed);
    EXPECT_EQ(g_ElacState.load(), c.armed ? 1 : 0);
  }
}

TEST_F(RoadDispatchTest, RearmingRestartsTheHoldOff) {
  g_ElacT2 = 0;
  Peer module = AddPeer(5);
  Arm();
  g_now = 10;
  DispatchClientMessage(EyeData(5, 0, 0, 0, 1, 0, 0, 1), module.id);
  g_now = 7000;
  DispatchClientMessage(EyeData(5, 0, 0, 0, 1, 0, 0, 1), module.id);  // hold-off passed
  SwitchModeRecord twoD{};
  twoD.hwMode = 3;
  ElacOnSetMode(&twoD, 7);  // disarms
  // The no-face timer has been running since 7000 with T2 at 0, so a switch would be due here if
  // the request had not disarmed.
  g_now = 7100;
  DispatchClientMessage(EyeData(5, 0, 0, 0, 1, 0, 0, 1), module.id);
  EXPECT_TRUE(Switches().empty());
  Arm();
  for (uint32_t t : {7200u, 9000u, 13200u}) {
    g_now = t;
    DispatchClientMessage(EyeData(5, 0, 0, 0, 1, 0, 0, 1), module.id);
  }
  EXPECT_TRUE(Switches().empty());  // the hold-off runs from 7200 again
  // 6001 ms after 7200: the hold-off passes and the no-face timer starts. The next message, 1 ms
  // later, exceeds T2 = 0 and switches.
  g_now = 13201;
  DispatchClientMessage(EyeData(5, 0, 0, 0, 1, 0, 0, 1), module.id);
  g_now = 13202;
  DispatchClientMessage(EyeData(5, 0, 0, 0, 1, 0, 0, 1), module.id);
  EXPECT_EQ(Switches().size(), 1u);
}

}  // namespace
