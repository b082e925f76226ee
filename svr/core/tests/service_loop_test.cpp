/*
 * Drives the service's main loop by hand: window messages go to MainWinMsg, and MainLoopTurn then
 * plays one turn. The two communicate through the restart word, the wake-up event and the queue of
 * statistics actions, so the tests check all three between the steps. A stop request ends the loop
 * on its next turn, which also sets the word back to 0.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "common/protocol.h"
#include "core/hidden_window.h"
#include "core/service_main.h"
#include "core/state_store.h"
#include "core/statistics.h"

namespace {

platform::WindowMsg Msg(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
  platform::WindowMsg m;
  m.message = message;
  m.wParam = wParam;
  m.lParam = lParam;
  return m;
}

class ServiceLoopTest : public ::testing::Test {
 protected:
  // The events have to exist before Reset is called through their pointers. Emptying the action
  // queue lets the tests compare the complete list.
  void SetUp() override {
    CreateStateEvents();
    ResetSharedState();
    RemoveStatActions(-1);
    g_WakeupMainLoop.load()->Reset();
  }
  void TearDown() override {
    for (auto* ev : {&g_WakeupMainLoop, &g_WakeupPostInfo, &g_WakeupInitClient}) ev->load()->Reset();
    SetRestartWord(0);
    RemoveStatActions(-1);
  }
  static std::vector<std::pair<std::string, std::string>> Actions() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const StatAction& a : GetStatActions()) out.emplace_back(a.ACTION, a.VALUE);
    return out;
  }
};

using ActionList = std::vector<std::pair<std::string, std::string>>;

TEST_F(ServiceLoopTest, StopMessageEndsTheLoopOnItsNextTurn) {
  for (WPARAM code : {WPARAM{1}, WPARAM{5}}) {
    // The previous round leaves two actions in the queue, which would break the exact comparison
    // below.
    SetUp();
    EXPECT_EQ(MainWinMsg(nullptr, Msg(WM_NQ_SERVICE_STOP, code, 7)), -1);
    EXPECT_EQ(GetRestartWord(), RESTART_WORD_STOP_SYSTEM);
    // A wait of 0 polls the event: the handler must already have set it, or the loop would sleep
    // on with the stop pending.
    EXPECT_EQ(g_WakeupMainLoop.load()->Wait(0), WAIT_OBJECT_0);
    EXPECT_EQ(Actions(), (ActionList{{"TRAY", "STOP"}}));
    EXPECT_FALSE(MainLoopTurn());
    EXPECT_EQ(GetRestartWord(), 0u);
    EXPECT_EQ(Actions(), (ActionList{{"TRAY", "STOP"}, {"STOP", "SYSTEM"}}));
  }
}

TEST_F(ServiceLoopTest, UserRestartWordEndsTheLoopAndOthersDoNot) {
  // A word the loop does not recognise neither ends it nor is reset, and no action is recorded.
  SetRestartWord(12345);
  EXPECT_TRUE(MainLoopTurn());
  EXPECT_EQ(GetRestartWord(), 12345u);
  EXPECT_TRUE(Actions().empty());
  SetRestartWord(RESTART_WORD_STOP_USER);
  EXPECT_FALSE(MainLoopTurn());
  EXPECT_EQ(GetRestartWord(), 0u);
  EXPECT_EQ(Actions(), (ActionList{{"STOP", "USER"}}));
}

TEST_F(ServiceLoopTest, ResumeAsksForAModuleRestartAndClearsTheFilm) {
  {
    std::lock_guard<CritSec> lock(g_csRuntime);
    // Both fields start at the opposite of the expected result, so a handler that did nothing
    // would fail.
    g_RuntimeState.filmOn = 1;
    g_RuntimeState.moduleResetRequest = 0;
  }
  EXPECT_EQ(MainWinMsg(nullptr, Msg(WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC)), 0);
  const RuntimeState rs = GetRuntimeState();
  EXPECT_EQ(rs.moduleResetRequest, 1u);
  EXPECT_EQ(rs.filmOn, 0);
  // Other notifications change no state.
  platform::WindowMsg power = Msg(WM_POWERBROADCAST, PBT_POWERSETTINGCHANGE);
  power.data = {3};
  EXPECT_EQ(MainWinMsg(nullptr, power), 0);
  EXPECT_EQ(MainWinMsg(nullptr, Msg(WM_WTSSESSION_CHANGE, WTS_SESSION_LOCK, 1)), 0);
  EXPECT_EQ(MainWinMsg(nullptr, Msg(WM_DEVICECHANGE, DBT_DEVNODES_CHANGED)), 0);
  EXPECT_EQ(GetRestartWord(), 0u);
  // WAIT_TIMEOUT means that none of these notifications, the resume included, woke the main loop.
  EXPECT_EQ(g_WakeupMainLoop.load()->Wait(0), WAIT_TIMEOUT);
}

}  // namespace
