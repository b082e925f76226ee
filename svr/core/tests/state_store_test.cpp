/*
 * Checks the shared state of the server: start values, the platform and eye-tracking module lists,
 * the packed status words and the wake-up events. The fixture creates the locks and resets the
 * state before each of its tests, so those tests start from known values even though the state is
 * global. A test then calls a setter, or writes a global under its lock, and reads a copy back
 * through a getter. The module list depends on the current platform, so the platform has to be set
 * before the modules are initialised. The event test stands apart from the fixture because events,
 * once created, last for the rest of the process.
 */
#include "core/state_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "display/families/platform_families.h"

namespace {

// The locks are initialised before the reset, so they exist by the time a reset, a setter or a
// test takes one.
class StateStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitStateLocks();
    ResetSharedState();
  }
};

// Writes the index as it is, with no range check and no change to the requested platform or the
// lists. The refusal test relies on this to plant -1, 7 and 255.
void SetCurrentPlatform(int idx) {
  std::lock_guard<CritSec> lock(g_csPlatform);
  g_PlatformSelection.curPlatformIdx = idx;
}

TEST_F(StateStoreTest, ResetGivesTheStartValues) {
  const StatusWords sw = GetStatusWords();
  EXPECT_EQ(sw.word[SW_STATUS_0], 0x00FFFF01u);
  EXPECT_EQ(sw.word[SW_STATUS_1], 0x00030000u);
  for (int i : {0, 1, 2, 3, 4, SW_RESERVED, SW_STATUS_CHANGE_FLAGS, SW_PLUGIN_DEVICE_STATUS}) {
    EXPECT_EQ(sw.word[i], 0u) << "word " << i;
  }
  const RuntimeState rs = GetRuntimeState();
  EXPECT_EQ(rs.deviceSerial, 0xFFFFFFFFu);
  EXPECT_EQ(rs.restartWord, 0u);
  EXPECT_EQ(rs.filmOn, 0);
  EXPECT_EQ(GetFilmAckMode(), 0);
  EXPECT_EQ(g_FilmAckModeInUse.load(), 0);
}

// Sets values that differ from the start values and then resets a second time, because the reset
// in SetUp ran before there was anything to clear.
TEST_F(StateStoreTest, ResetClearsWhatRanBefore) {
  SetFilmAckMode(1);
  g_FilmAckModeInUse = 1;
  SetRestartWord(7);
  SetPluginDeviceStatus(0, 1);
  {
    std::lock_guard<CritSec> lock(g_csFeatureStatus);
    g_FeatureStatus = 0x1234;
  }
  {
    std::lock_guard<CritSec> lock(g_csPlatformStatus);
    g_PlatformStatus = 1;
  }
  ResetSharedState();
  EXPECT_EQ(GetFilmAckMode(), 0);
  EXPECT_EQ(g_FilmAckModeInUse.load(), 0);
  EXPECT_EQ(GetRestartWord(), 0u);
  EXPECT_EQ(GetStatusWords().word[SW_PLUGIN_DEVICE_STATUS], 0u);
  EXPECT_EQ(g_FeatureStatus, 0u);
  EXPECT_EQ(g_PlatformStatus, 0u);
}

// The platform list comes first because the module list is built for the current platform.
// Together they turn SW_STATUS_1 from 0x00030000 into 0x00030101: the low byte holds platform 1,
// the next byte module 1, and the upper half keeps its start value.
TEST_F(StateStoreTest, StartUpListsHoldPlatformOneAndModuleOne) {
  InitPlatformList();
  InitEyeTrackModuleList();
  EXPECT_EQ(GetStatusWords().word[SW_STATUS_1], 0x00030101u);
  EXPECT_EQ(GetStatusWords().word[SW_STATUS_0], 0x00FFFF01u);

  const PlatformSelection ps = GetPlatformSelection();
  EXPECT_EQ(ps.curPlatformIdx, 1);
  EXPECT_EQ(ps.reqPlatformIdx, 1);
  // The counts are asserted rather than expected, so a wrong count ends the test before the loop
  // reads names beyond the list.
  ASSERT_EQ(ps.platformNum, 7);
  const char* platforms[] = {"Norlund", "Morlen", "Belcor27", "Y6DualCamera",
                             "Ferrow", "TalvaneUDP", "Switchable27"};
  for (int i = 0; i < 7; ++i) EXPECT_STREQ(ps.platformNames[i], platforms[i]);
  EXPECT_EQ(ps.curEyeTrackIdx, 1);
  EXPECT_EQ(ps.reqEyeTrackIdx, 1);
  ASSERT_EQ(ps.supportedEyeTrackNum, 2);
  EXPECT_STREQ(ps.supportedEyeTrackNames[0], "OpenCV");
  EXPECT_STREQ(ps.supportedEyeTrackNames[1], "Tobii");
  ASSERT_EQ(ps.eyeTrackNum, 6);
  const char* modules[] = {"OpenCV", "Tobii", "DualCamera", "DualCamera_Medical", "TalvaneUDP", "Opalis"};
  for (int i = 0; i < 6; ++i) EXPECT_STREQ(ps.eyeTrackNames[i], modules[i]);
}

// defaultModule is an index into the full list of six modules, not into names. Platform 3 has
// default 2, which is DualCamera in the full list, although it comes first in names.
struct ModuleListCase {
  int platform;
  int defaultModule;
  std::vector<std::string> names;
};

TEST_F(StateStoreTest, ModuleListFollowsThePlatform) {
  const ModuleListCase cases[] = {
      {0, 0, {"OpenCV", "Tobii", "Opalis"}},
      {1, 1, {"OpenCV", "Tobii"}},
      {2, 1, {"Tobii"}},
      {3, 2, {"DualCamera", "DualCamera_Medical"}},
      {4, 0, {"OpenCV"}},
      {5, 4, {"TalvaneUDP"}},
      {6, 1, {"Tobii"}},
  };
  for (const ModuleListCase& c : cases) {
    // Each pass starts from the reset state, so a default or a name left by the previous platform
    // cannot satisfy the checks.
    ResetSharedState();
    SetCurrentPlatform(c.platform);
    InitEyeTrackModuleList();
    const PlatformSelection ps = GetPlatformSelection();
    EXPECT_EQ(ps.curEyeTrackIdx, c.defaultModule) << "platform " << c.platform;
    EXPECT_EQ(ps.reqEyeTrackIdx, c.defaultModule) << "platform " << c.platform;
    ASSERT_EQ(ps.supportedEyeTrackNum, static_cast<int>(c.names.size())) << "platform " << c.platform;
    for (size_t i = 0; i < c.names.size(); ++i) {
      EXPECT_EQ(ps.supportedEyeTrackNames[i], c.names[i]) << "platform " << c.platform;
    }
    // Bits 8 to 15 of the word carry the current module, so a default of 4 appears as 0x04 there.
    EXPECT_EQ((GetStatusWords().word[SW_STATUS_1] >> 8) & 0xFFu, static_cast<uint32_t>(c.defaultModule));
  }
}

// Modules are again counted in the full list: 5 is its last entry, Opalis, which only platform 0
// supports, while 6 and -1 lie just outside at either end. With a platform outside 0 to 6, the
// count and the default are both -2 and no module is supported, not even module 1, which four of
// the platforms accept.
TEST_F(StateStoreTest, FamilyTablesRefuseIndexesOutsideThem) {
  for (int pf = 0; pf < 7; ++pf) {
    SetCurrentPlatform(pf);
    EXPECT_EQ(Platform_IsEyeTrackSupported(5), pf == 0) << "platform " << pf;
    EXPECT_FALSE(Platform_IsEyeTrackSupported(6)) << "platform " << pf;
    EXPECT_FALSE(Platform_IsEyeTrackSupported(-1)) << "platform " << pf;
  }
  for (int pf : {-1, 7, 255}) {
    SetCurrentPlatform(pf);
    EXPECT_EQ(Platform_GetEyeTrackModuleNum(), -2);
    EXPECT_EQ(Platform_GetDefaultEyeTrackIdx(), -2);
    EXPECT_FALSE(Platform_IsEyeTrackSupported(1));
  }
}

// Each kind owns two bits, at position 2 * kind. Kind 1 with value 2 clears 0x0C from 0x15, giving
// 0x11, and adds 2 << 2, giving 0x19. For kind 2, value 7 is cut to 3 and gives 0x30 + 0x05 =
// 0x35. An unknown kind returns -3 and leaves the word alone.
struct PluginCase {
  int kind;
  uint32_t value;
  int result;
  uint32_t word;  // from a word that starts as 0x15 (kind 0 arrived, 1 arrived, 2 arrived)
};

TEST_F(StateStoreTest, PluginDeviceStatus) {
  const PluginCase cases[] = {
      {1, 2, 0, 0x19},  // bits 2-3 := 2, the other kinds kept
      {0, 2, 0, 0x16},
      {2, 2, 0, 0x25},
      {2, 7, 0, 0x35},  // value & 3
      {3, 1, -3, 0x15},
      {-1, 1, -3, 0x15},
  };
  for (const PluginCase& c : cases) {
    {
      // The start word is planted again for each case, so that no result builds on the one before.
      std::lock_guard<CritSec> lock(g_csStatusWords);
      g_StatusWords.word[SW_PLUGIN_DEVICE_STATUS] = 0x15;
    }
    EXPECT_EQ(SetPluginDeviceStatus(c.kind, c.value), c.result) << "kind " << c.kind;
    EXPECT_EQ(GetStatusWords().word[SW_PLUGIN_DEVICE_STATUS], c.word) << "kind " << c.kind;
  }
}

// The film status sits in bits 24 to 27 and the module status in bits 28 to 31, and only the low
// nibble of an argument is stored: 0x15 becomes 5 and 0x1A becomes A. The second round swaps the
// order, so each setter also runs while the other nibble is already filled.
TEST_F(StateStoreTest, FilmAndModuleStatusKeepTheirNibbles) {
  SetEyeTrackStatus(5);
  SetFilmStatus(0x15);
  EXPECT_EQ(GetStatusWords().word[SW_STATUS_0], 0x55FFFF01u);
  SetFilmStatus(7);
  SetEyeTrackStatus(0x1A);
  EXPECT_EQ(GetStatusWords().word[SW_STATUS_0], 0xA7FFFF01u);
}

TEST_F(StateStoreTest, RuntimeAccessors) {
  SetRestartWord(0xDEADBEEF);
  EXPECT_EQ(GetRestartWord(), 0xDEADBEEFu);
  Set3DFilmState(1);
  EXPECT_EQ(Get3DFilmState(), 1);
  SetEyeTrackRunning(1);
  EXPECT_EQ(IsEyeTrackRunning(), 1);
  SetWeaveBlocked(1);
  EXPECT_EQ(GetWeaveBlocked(), 1u);
  SetDefaultParamsRequest(1);
  EXPECT_EQ(GetDefaultParamsRequest(), 1u);
  SetPeerAlive(1);
  EXPECT_EQ(GetPeerAlive(), 1u);
  EXPECT_EQ(SetFilmAckMode(1), 0);
  EXPECT_EQ(GetFilmAckMode(), 1);
}

TEST_F(StateStoreTest, StatisticsFlagsStartValues) {
  // The first wake of the statistics thread checks the internet unasked.
  EXPECT_TRUE(GetInternetCheckRequest());
  EXPECT_FALSE(GetInternetStatus());
  EXPECT_EQ(GetStatisticsEnabled(), 0);
}

}  // namespace

namespace {

TEST(StateEvents, CreatedManualResetAndNotSignalled) {
  // Remembers whether another test has already created the events, since that decides if their
  // first state can be checked.
  const bool fresh = g_WakeupPostInfo.load() == nullptr;
  SetStateEvent(g_WakeupPostInfo);  // before creation: nothing happens
  ASSERT_EQ(CreateStateEvents(), 0);
  for (auto* ev : {&g_WakeupMainLoop, &g_WakeupPostInfo, &g_WakeupInitClient}) {
    ASSERT_NE(ev->load(), nullptr);
    // On a first creation the reset is left out, so the wait below proves that a new event starts
    // unsignalled. Otherwise the call to SetStateEvent above has itself signalled
    // g_WakeupPostInfo.
    if (!fresh) ev->load()->Reset();  // other tests of this process may have set it
    EXPECT_EQ(ev->load()->Wait(0), static_cast<DWORD>(WAIT_TIMEOUT));
    SetStateEvent(*ev);
    EXPECT_EQ(ev->load()->Wait(0), static_cast<DWORD>(WAIT_OBJECT_0));
    // An auto-reset event would have been cleared by the first successful wait and would time out
    // here.
    EXPECT_EQ(ev->load()->Wait(0), static_cast<DWORD>(WAIT_OBJECT_0));  // stays set
    ev->load()->Reset();
    EXPECT_EQ(ev->load()->Wait(0), static_cast<DWORD>(WAIT_TIMEOUT));
  }
  // A repeated creation succeeds but keeps the existing object, so pointers already loaded from
  // the global stay valid.
  platform::Event* first = g_WakeupMainLoop.load();
  EXPECT_EQ(CreateStateEvents(), 0);
  EXPECT_EQ(g_WakeupMainLoop.load(), first);
}

}  // namespace
