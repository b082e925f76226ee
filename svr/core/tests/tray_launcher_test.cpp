/*
 * Checks when the tray program is started, retried and ended, with FakeTrayOps standing in for the
 * clock, the session queries and the process calls. A start comes about in two ways: directly
 * through CallTrayInSession, or through TrayLaunchTick, which lowers a countdown and makes the
 * attempt once it finds 0. A successful start fills the tray list's entry, which blocks further
 * starts until it is freed. The entry, the countdown, the launch clock, the statistics and the
 * client table are shared by the whole process, so the fixture resets them before each test.
 */
#include "core/tray_launcher.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/protocol.h"
#include "core/client_table.h"
#include "core/hidden_window.h"
#include "core/state_store.h"
#include "core/statistics.h"
#include "platform/session.h"
#include "road_test_util.h"

namespace {

using roadtest::AddPeer;

class FakeTrayOps : public TrayOps {
 public:
  uint64_t NowMs() override { return now; }
  DWORD ActiveSession() override { return active; }
  // A session missing from the users has nobody logged on: the answer is false and the name stays
  // untouched. Session 5 is used that way below.
  bool SessionUser(DWORD session, std::string* name) override {
    auto it = users.find(session);
    if (it == users.end()) return false;
    *name = it->second;
    return true;
  }
  bool StartTray(DWORD session) override {
    // Noted before the answer is given, so failed attempts count as well.
    starts.push_back(session);
    return startWorks;
  }
  void EndTrays() override { ++ends; }

  // Time stands still until a test moves it.
  uint64_t now = 1000000;
  DWORD active = 1;
  std::map<DWORD, std::string> users{{1, "alice"}, {2, "bob"}};
  bool startWorks = true;
  std::vector<DWORD> starts;
  int ends = 0;
};

class TrayLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CreateStateEvents();
    {
      std::lock_guard<CritSec> lock(g_csClients);
      ClientManage::ClearAll();
    }
    RemoveStatActions(-1);
    ResetTrayList();
    SetTrayCountdown(0);
    // The fake clock begins at 1000000 again in each test, so an action time kept from an earlier
    // test could lie too close or even ahead, and the first tick might not act.
    ResetTrayLaunchClock();
    SetTrayOps(&ops_);
  }
  void TearDown() override {
    // The fake is a member of the fixture and dies with it, so the launcher must let go of the
    // pointer first.
    SetTrayOps(nullptr);
    ResetTrayList();
    SetTrayCountdown(0);
    RemoveStatActions(-1);
    std::lock_guard<CritSec> lock(g_csClients);
    ClientManage::ClearAll();
  }
  // A listed session of -1 means that the entry is free, and the default value is returned.
  // Otherwise items are looked up by session id, so the ids 0 to 7 are tried in turn; a test that
  // uses a higher session would not find its entry here. One lock covers both steps, so the entry
  // cannot change between them.
  static TraySessionEntry Entry() {
    TraySessionEntry e;
    std::lock_guard<CritSec> lock(g_csTrayList);
    if (IsTraySessionListed(-1)) return e;
    for (int32_t id = 0; id < 8; ++id) {
      if (GetTrayListItem(id, &e.state, e.userName) == 0) {
        e.sessionId = id;
        break;
      }
    }
    return e;
  }
  // Fills the entry without a start, which allows states that a start does not leave behind, such
  // as 0.
  static void List(int32_t session, uint32_t state) {
    std::lock_guard<CritSec> lock(g_csTrayList);
    ASSERT_EQ(InsertTrayListItem(session, state, "someone"), 0);
  }
  static std::vector<std::pair<std::string, std::string>> Actions() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const StatAction& a : GetStatActions()) out.emplace_back(a.ACTION, a.VALUE);
    return out;
  }

  FakeTrayOps ops_;
};

TEST_F(TrayLauncherTest, CallResultsFollowTheSessionAndTheEntry) {
  // As an unsigned DWORD this is 0xFFFFFFFF, which asks for whichever session is active.
  const DWORD any = static_cast<DWORD>(-1);
  const struct Case {
    const char* what;
    DWORD active;
    DWORD requested;
    int32_t listedSession;  // -1: entry free
    uint32_t listedState;
    bool startWorks;
    int want;
    bool started;
  } cases[] = {
      {"console session 0", 0, any, -1, 0, true, -4, false},
      {"another session than the active one", 1, 2, -1, 0, true, -4, false},
      {"no console session", platform::kNoConsoleSession, any, -1, 0, true, -4, false},
      {"already started in the session", 1, any, 1, 1, true, -4, false},
      {"entry held by another session", 2, any, 1, 1, true, -6, false},
      {"listed with state 0 holds the entry", 1, any, 1, 0, true, -6, false},
      {"the start failed", 1, any, -1, 0, false, -1, true},
      {"started for any session", 1, any, -1, 0, true, 0, true},
      {"started for the active session by id", 2, 2, -1, 0, true, 0, true},
  };
  for (const Case& c : cases) {
    // Called once more for each row, since an entry listed by one row would block the start in the
    // next.
    SetUp();
    // Assigned in place, so the pointer handed to SetTrayOps stays valid.
    ops_ = FakeTrayOps{};
    ops_.active = c.active;
    ops_.startWorks = c.startWorks;
    if (c.listedSession >= 0) List(c.listedSession, c.listedState);
    EXPECT_EQ(CallTrayInSession(c.requested), c.want) << c.what;
    // The refusals -4 and -6 come before any start is tried, whereas -1 means that it was tried
    // and failed.
    EXPECT_EQ(ops_.starts.size(), c.started ? 1u : 0u) << c.what;
    if (c.started) {
      EXPECT_EQ(ops_.starts[0], c.active) << c.what;
    }
    const TraySessionEntry e = Entry();
    if (c.want == 0) {
      EXPECT_EQ(e.sessionId, static_cast<int32_t>(c.active)) << c.what;
      EXPECT_EQ(e.state, 1u) << c.what;
      EXPECT_STREQ(e.userName, ops_.users[c.active].c_str()) << c.what;
      EXPECT_EQ(Actions(), (std::vector<std::pair<std::string, std::string>>{{"TRAY", "START"}})) << c.what;
    } else {
      // Whatever the refusal, the entry stays as it was. With session 2 active and session 1
      // listed the result is -6 and the entry still names 1; after a failed start it is still
      // free, which reads as -1.
      EXPECT_EQ(e.sessionId, c.listedSession) << c.what;
      EXPECT_TRUE(Actions().empty()) << c.what;
    }
  }
}

TEST_F(TrayLauncherTest, SessionWithoutAUserIsStartedWithAnEmptyNameWhenTheStartSucceeds) {
  // The name is only recorded; whether the start may run without a user is
  // the start's decision (it fails there, and the entry stays free).
  ops_.active = 5;
  EXPECT_EQ(CallTrayInSession(static_cast<DWORD>(-1)), 0);
  EXPECT_STREQ(Entry().userName, "");
  // The first call listed session 5 with state 1. Without this the second call would stop at -4
  // and not reach the failing start.
  ResetTrayList();
  ops_.startWorks = false;
  EXPECT_EQ(CallTrayInSession(static_cast<DWORD>(-1)), -1);
  EXPECT_TRUE(Entry().sessionId == -1);
}

TEST_F(TrayLauncherTest, LongUserNameIsCutTo63Bytes) {
  ops_.users[1] = std::string(80, 'u');
  ASSERT_EQ(CallTrayInSession(1), 0);
  // The 80 letters do not fit: 63 are kept, followed by the terminating zero.
  EXPECT_EQ(std::string(Entry().userName), std::string(63, 'u'));
}

TEST_F(TrayLauncherTest, CountdownActsAtMostEveryTwoSecondsAndStartsOnceItRunsOut) {
  // Service start with a console session: countdown 3. ThreadDog ticks every second.
  SetTrayCountdown(3);
  std::vector<int> startTicks;
  // Moves the clock, ticks once and notes the tick's number if a start was added. At 1004 ms a
  // tick, one tick after an action is too early and two make 2008 ms, just over the limit, so
  // every second tick acts.
  auto tick = [&](int t, uint64_t ms) {
    ops_.now = 1000000 + ms;
    const std::size_t before = ops_.starts.size();
    TrayLaunchTick();
    if (ops_.starts.size() != before) startTicks.push_back(t);
  };
  // Ticks a little over a second apart, as a 1000-ms sleep plus the jobs gives.
  for (int t = 1; t <= 12; ++t) tick(t, static_cast<uint64_t>(t) * 1004);
  // Acts on ticks 1, 3, 5, 7 ...: 3 -> 2 -> 1 -> 0 -> start on tick 7.
  EXPECT_EQ(startTicks, (std::vector<int>{7}));
  EXPECT_EQ(Entry().sessionId, 1);
  // While it runs in the listed session the cycle goes on without a second start.
  for (int t = 13; t <= 30; ++t) tick(t, static_cast<uint64_t>(t) * 1004);
  EXPECT_EQ(ops_.starts.size(), 1u);

  // The watchdog found it gone: entry freed, countdown 2, started three actions later.
  ForgetTraySession(1);
  // Actions still fall on the odd ticks: 31 takes 2 to 1, 33 takes 1 to 0, and 35 starts.
  SetTrayCountdown(2);
  startTicks.clear();
  for (int t = 31; t <= 40; ++t) tick(t, static_cast<uint64_t>(t) * 1004);
  EXPECT_EQ(startTicks, (std::vector<int>{35}));
}

TEST_F(TrayLauncherTest, ActsOnlyWhenMoreThan2000msPassed) {
  SetTrayCountdown(2);
  ops_.now = 5000;
  TrayLaunchTick();  // the first call acts: 2 -> 1
  EXPECT_EQ(GetTrayCountdown(), 1);
  ops_.now = 7000;  // exactly 2000 later: not yet
  TrayLaunchTick();
  EXPECT_EQ(GetTrayCountdown(), 1);
  ops_.now = 7001;
  TrayLaunchTick();
  EXPECT_EQ(GetTrayCountdown(), 0);
  // The gap runs from the last action at 7001, not from the call at 7000 that did nothing, so 9002
  // is 2001 ms later.
  ops_.now = 9002;
  TrayLaunchTick();  // 0: attempt, back to 2
  EXPECT_EQ(GetTrayCountdown(), 2);
  EXPECT_EQ(ops_.starts.size(), 1u);
}

TEST_F(TrayLauncherTest, FailedStartLeavesTheEntryFreeAndIsRetriedNextCycle) {
  ops_.startWorks = false;
  for (int i = 0; i < 3; ++i) {
    // The smallest step that lets each tick act.
    ops_.now += 2001;
    TrayLaunchTick();
  }
  EXPECT_EQ(ops_.starts.size(), 1u);  // countdown 0: attempt, then 2 -> 1 -> 0
  EXPECT_EQ(Entry().sessionId, -1);
  ops_.startWorks = true;
  ops_.now += 2001;
  TrayLaunchTick();
  EXPECT_EQ(ops_.starts.size(), 2u);
  EXPECT_EQ(Entry().sessionId, 1);
}

TEST_F(TrayLauncherTest, SessionEventsSetTheCountdownOrEndTheTray) {
  // These events start nothing themselves, they only set the countdown. The new value replaces the
  // old one even when it is lower, as the unlock turns 4 into 2.
  OnSessionChange(WTS_SESSION_LOGON, 1);
  EXPECT_EQ(GetTrayCountdown(), 4);
  OnSessionChange(WTS_SESSION_UNLOCK, 1);
  EXPECT_EQ(GetTrayCountdown(), 2);
  OnSessionChange(WTS_CONSOLE_CONNECT, 1);
  EXPECT_EQ(GetTrayCountdown(), 4);

  ASSERT_EQ(CallTrayInSession(1), 0);
  const roadtest::Peer tray = AddPeer(CLIENT_TYPE_TRAY);
  const roadtest::Peer app = AddPeer(CLIENT_TYPE_APP1);
  // Drops the action noted by the start above, so that only the two stops remain for the check
  // further down.
  RemoveStatActions(-1);
  // Another session's disconnect ends every tray but keeps this session's entry.
  OnSessionChange(WTS_CONSOLE_DISCONNECT, 2);
  EXPECT_EQ(ops_.ends, 1);
  EXPECT_EQ(Entry().sessionId, 1);
  EXPECT_EQ(roadtest::SlotOf(tray.id).socket, NO_CONN);
  EXPECT_EQ(roadtest::SlotOf(app.id).socket, app.id);

  OnSessionChange(WTS_SESSION_LOGOFF, 1);
  EXPECT_EQ(ops_.ends, 2);
  EXPECT_EQ(Entry().sessionId, -1);
  EXPECT_EQ(Actions(), (std::vector<std::pair<std::string, std::string>>{{"TRAY", "STOP2"}, {"TRAY", "STOP2"}}));
  // The next logon starts it again once the countdown ran out.
  OnSessionChange(WTS_SESSION_LOGON, 1);
  // Logon set the countdown to 4, so four ticks bring it to 0 and the fifth starts. Together with
  // the direct call above that makes two starts.
  for (int i = 0; i < 5; ++i) {
    ops_.now += 2001;
    TrayLaunchTick();
  }
  EXPECT_EQ(ops_.starts.size(), 2u);
}

TEST_F(TrayLauncherTest, TrayExitGoesToTheRegisteredTray) {
  const roadtest::Peer tray = AddPeer(CLIENT_TYPE_TRAY);
  EXPECT_EQ(RequestTrayExit(), 0);
  // The message may arrive after the request has returned, so the test waits for it before
  // reading.
  ASSERT_TRUE(tray.conn->WaitCount(1));
  const Json::Value msg = tray.conn->Received().back();
  EXPECT_EQ(msg[NQS_KEY_SERVER_MSG].asInt(), NQS_MSG_TRAY_EXIT);
  EXPECT_EQ(msg[NQS_KEY_CLIENT_TYPE].asInt(), CLIENT_TYPE_TRAY);
}

}  // namespace
