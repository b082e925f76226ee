/*
 * Drives the Platform_* facade for indexes 0 to 6 and for a few outside that range, and checks
 * what each call returns and leaves behind. A test first selects a platform with the fixture's
 * Platform(), then makes the calls, then reads the effects from the log, the fixture's monitor,
 * the connected peers or shared flags such as the film acknowledge mode. The film takes a
 * different route by family: the monitor, the hardware-interface thread, the display peer, or a
 * log line alone. A second fixture covers SwitchPlatform(), which acts on the requested index held
 * in g_PlatformSelection under g_csPlatform.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/registry.h"
#include "display/device/hwifc.h"
#include "display/device/y6_device.h"
#include "display/families/eyetrack_module.h"
#include "display/families/platform_init.h"
#include "families_test_util.h"

namespace {

using roadtest::AddPeer;
using roadtest::Peer;

// Each family's answers, written out from the family table.
struct FamilyRow {
  int platform;
  int moduleNum;
  int defaultModule;
  // Module ids, not positions: platform 5 has a single module and its id is 4. defaultModule is an
  // id from this list too.
  std::vector<int> supported;
};
const FamilyRow kRows[] = {
    {0, 3, 0, {0, 1, 5}}, {1, 2, 1, {0, 1}}, {2, 1, 1, {1}}, {3, 2, 2, {2, 3}},
    {4, 1, 0, {0}},       {5, 1, 4, {4}},    {6, 1, 1, {1}},
};

class Families : public FamiliesTest {};

TEST_F(Families, FacadeTableOverEveryPlatform) {
  for (const FamilyRow& row : kRows) {
    SCOPED_TRACE(row.platform);
    Platform(row.platform);
    EXPECT_EQ(Platform_GetEyeTrackModuleNum(), row.moduleNum);
    EXPECT_EQ(Platform_GetDefaultEyeTrackIdx(), row.defaultModule);
    // Runs from below the first id to beyond the highest one listed (5), so ids that a family
    // lacks are checked for false as well.
    for (int m = -1; m <= 7; ++m) {
      const bool listed = std::find(row.supported.begin(), row.supported.end(), m) != row.supported.end();
      EXPECT_EQ(Platform_IsEyeTrackSupported(m), listed) << "module " << m;
    }
    // No display peer connected: only platform 2 asks one.
    EXPECT_EQ(Platform_GetDefaultParams(0), row.platform == 2 ? -1 : 0);
    // With a peer connected, this event makes platform 2 ask for parameters. Without one the call
    // still returns 0, although the direct ask above gives -1.
    EXPECT_EQ(Platform_OnDevicePlug(2, 1), 0);
    EXPECT_EQ(Platform_LoadPreset3DParams(), 0);
  }
}

TEST_F(Families, IndexesOutsideTheTable) {
  // 7 is the first index past the last row, -1 the nearest one below the first.
  for (int idx : {-1, 7, 100}) {
    SCOPED_TRACE(idx);
    Platform(idx);
    EXPECT_EQ(Platform_Init(), -2);
    EXPECT_EQ(Platform_LoadPreset3DParams(), -2);
    EXPECT_EQ(Platform_Open3DFilm(), -2);
    EXPECT_EQ(Platform_Close3DFilm(), -2);
    EXPECT_EQ(Platform_GetEyeTrackModuleNum(), -2);
    EXPECT_EQ(Platform_GetDefaultEyeTrackIdx(), -2);
    // The answer is a bool, so an unknown index reads as "not supported" and not as -2.
    EXPECT_FALSE(Platform_IsEyeTrackSupported(0));
    EXPECT_FALSE(Platform_IsEyeTrackSupported(1));
    // These two calls answer 0 even without a family, so a caller cannot detect a bad index from
    // them.
    EXPECT_EQ(Platform_GetDefaultParams(0), 0);
    EXPECT_EQ(Platform_OnDevicePlug(2, 1), 0);
  }
}

TEST_F(Families, InitOfEachFamily) {
  const struct {
    int platform;
    const char* line;
    int result;
  } rows[] = {
      {0, "Current Vant Server platform is Norlund!", 0},
      {1, "Current NOVIQ platform is .", 0},
      {3, "Current Vant Server platform is Y6DualCamera!", 0},
      {4, "Current Vant Server platform is Ferrow!", -1},  // no camera here
      {5, "Current Vant Server platform is TalvaneUDP!", 0},
      {6, "Current Vant Server platform is Swicthable27!", 0},
  };
  // Platform 2 is kept out of this loop, since its init sets the film mode and the parameter
  // request that every row here expects at 0.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.platform);
    Platform(row.platform);
    EXPECT_EQ(Platform_Init(), row.result);
    // The line is logged even where the init then fails, as on platform 4.
    EXPECT_EQ(CountLog(row.line), 1);
    EXPECT_EQ(GetFilmAckMode(), 0);
    EXPECT_EQ(GetDefaultParamsRequest(), 0u);
  }
  // Belcor27 waits for its display peer: weaving blocked, parameters asked,
  // the film acknowledged.
  SetPeerAlive(1);
  // Peer-alive was set to 1 just before, so the 0 read after the init shows that the init clears
  // it.
  Platform(2);
  EXPECT_EQ(Platform_Init(), 0);
  EXPECT_EQ(GetPeerAlive(), 0u);
  EXPECT_EQ(GetWeaveBlocked(), 1u);
  EXPECT_EQ(GetDefaultParamsRequest(), 1u);
  EXPECT_EQ(GetFilmAckMode(), 1);
}

TEST_F(Families, LogOnlyFilmFamilies) {
  const struct {
    int platform;
    const char* open;
    const char* close;
  } rows[] = {
      {4, "PF_Ferrow::Open3DFilm()", "PF_Ferrow::Close3DFilm()"},
      {5, "PF_TalvaneUDP::Open3DFilm()", "PF_TalvaneUDP::Close3DFilm()"},
  };
  for (const auto& row : rows) {
    Platform(row.platform);
    EXPECT_EQ(Platform_Open3DFilm(), 0);
    EXPECT_EQ(Platform_Close3DFilm(), 0);
    EXPECT_EQ(CountLog(row.open), 1);
    EXPECT_EQ(CountLog(row.close), 1);
  }
  // The families that use the hardware thread log this text for each request; a count of 0 shows
  // that these two send none.
  EXPECT_EQ(CountLog("Request Switchable 3DFilm"), 0);
}

// The Y6 families hand the film to the hardware-interface thread.
TEST_F(Families, Y6FamiliesSwitchTheFilmThroughTheHardwareThread) {
  // The thread has to run before the first film call, since the counts at the end include lines
  // that it logs itself.
  ASSERT_EQ(HWIFC_Start(), 0);
  ASSERT_NE(g_HwifcThread.threadId, 0u);
  const struct {
    int platform;
    const char* open;   // logged by the family, or null
    const char* close;
  } rows[] = {
      {1, nullptr, nullptr},
      {3, "PF_Y6DualCamera::Open3DFilm()", "PF_Y6DualCamera::Close3DFilm()"},
      {6, "PF_Switchable::Open3DFilm()", "PF_Switchable::Close3DFilm()"},
  };
  // Log counts add up over the rows. Three platforms with one opening and one closing each give 3
  // requests of either kind and 6 in all.
  for (const auto& row : rows) {
    Platform(row.platform);
    EXPECT_EQ(Platform_Open3DFilm(), 0);
    EXPECT_EQ(Platform_Close3DFilm(), 0);
    // Platform 1 has no lines to look for, but its two requests still count in the totals below.
    if (row.open != nullptr) {
      EXPECT_EQ(CountLog(row.open), 1);
      EXPECT_EQ(CountLog(row.close), 1);
    }
  }
  // The thread logs on its own time, so the test stops it and waits before counting. The wait ends
  // after 5000 sleeps of 1 ms at the latest; a stuck thread then shows up as failed counts and not
  // as a hang.
  HWIFC_Quit();
  for (int i = 0; i < 5000 && g_HwifcThread.running; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(CountLog("Request Switchable 3DFilm(1)"), 3);
  EXPECT_EQ(CountLog("Request Switchable 3DFilm(0)"), 3);
  // The thread took all six requests (no device here to apply them).
  EXPECT_EQ(CountLog("Y6Device recv SWITCH cmd = " + std::to_string(CMD_SWITCH_FILM)), 6);
  EXPECT_EQ(HWIFC_PendingSwitches(), 0u);
  EXPECT_EQ(CountLog("PF_Morlen"), 0) << "Morlen logs nothing of its own";
}

TEST_F(Families, NorlundFilmGoesToTheMonitor) {
  Platform(0);
  EXPECT_EQ(Platform_Open3DFilm(), 0);
  EXPECT_EQ(Platform_Close3DFilm(), 0);
  // The first opening reads the monitor's EEPROM first, with the film on.
  EXPECT_EQ(monitor.FilmCommands(), (std::vector<uint8_t>{1, 1, 0}));
  // One link each for the EEPROM read, the film on and the film off. Equal counts of opens and
  // closes show that no link stays open.
  EXPECT_EQ(monitor.Opens(), 3);
  EXPECT_EQ(monitor.Closes(), 3);
  EXPECT_EQ(CountLog("PF_Norlund::Open3DFilm()"), 1);
  EXPECT_EQ(CountLog("PF_Norlund::Close3DFilm()"), 1);
  EXPECT_EQ(CountLog("On/Off 3D film exception"), 0);
}

TEST_F(Families, NorlundFilmFailures) {
  Platform(0);
  monitor.SetHandshakeAnswer(false);
  // Here -2 stands for a refused handshake; the facade returns the same number for an unknown
  // platform index.
  EXPECT_EQ(Platform_Open3DFilm(), -2);
  // The first opening's EEPROM read and the film command each close it again.
  EXPECT_EQ(monitor.Closes(), 2) << "the link is closed after a failed handshake";
  EXPECT_EQ(CountLog("On/Off 3D film exception, ret value is -2."), 1);
  // An absent monitor gives -1, which keeps it apart from the refused handshake above.
  monitor.SetPlugged(false);
  EXPECT_EQ(Platform_Close3DFilm(), -1);
  EXPECT_EQ(CountLog("On/Off 3D film exception, ret value is -1."), 1);
  // Neither failure let a film command through to the monitor.
  EXPECT_TRUE(monitor.FilmCommands().empty());
}

TEST_F(Families, BelcorFilmAndDefaultParamsGoToTheDisplayPeer) {
  Platform(2);
  EXPECT_EQ(Platform_Open3DFilm(), -1) << "no display peer";
  // The family logs the call even though it then fails for want of a peer.
  EXPECT_EQ(CountLog("PF_Belcor27::Open3DFilm()"), 1);

  // A second client of another type, there to show at the end that the messages go to the display
  // peer and are not broadcast.
  const Peer app = AddPeer(CLIENT_TYPE_APP1);
  const Peer peer = AddPeer(CLIENT_TYPE_DISPLAY_PEER);
  EXPECT_EQ(Platform_Open3DFilm(), 0);
  EXPECT_EQ(Platform_Close3DFilm(), 0);
  EXPECT_EQ(Platform_GetDefaultParams(3), 0);
  EXPECT_EQ(CountLog("PF_Belcor27::Close3DFilm()"), 1);
  EXPECT_EQ(CountLog("PF_Belcor27::GetDefaultParams()"), 1);

  const std::vector<Json::Value> film = Of(peer, NQS_MSG_PEER_3DFILM);
  ASSERT_EQ(film.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(film[i][NQS_KEY_CLIENT_TYPE].asInt(), 6);
    EXPECT_EQ(film[i][NQS_KEY_PLATFORM].asInt(), 2);
    // The peer is told 1 for open and 2 for close, unlike the monitor, which gets 1 and 0.
    EXPECT_EQ(film[i][NQS_KEY_MODE].asInt(), i == 0 ? 1 : 2);
  }
  const std::vector<Json::Value> ask = Of(peer, NQS_MSG_PEER_GET_DEFAULT_PARAMS);
  ASSERT_EQ(ask.size(), 1u);
  EXPECT_EQ(ask[0][NQS_KEY_CLIENT_TYPE].asInt(), 6);
  EXPECT_EQ(ask[0][NQS_KEY_PLATFORM].asInt(), 2);
  EXPECT_EQ(ask[0][NQS_KEY_EYETRACK].asInt(), 1);
  // The argument of Platform_GetDefaultParams() is passed on unchanged as the mode.
  EXPECT_EQ(ask[0][NQS_KEY_MODE].asInt(), 3);
  EXPECT_TRUE(app.conn->Received().empty());
}

TEST_F(Families, BelcorAsksForParametersWhenItsDeviceArrives) {
  Platform(2);
  const Peer peer = AddPeer(CLIENT_TYPE_DISPLAY_PEER);
  const struct {
    int kind, state;
    size_t asked;
  } rows[] = {{1, 1, 0}, {2, 2, 0}, {2, 1, 1}};
  // The expected numbers are running totals, as the peer keeps what it received. Only kind 2 with
  // state 1 asks; the rows that match in just one of the two come first and must leave the total
  // at 0.
  for (const auto& row : rows) {
    EXPECT_EQ(Platform_OnDevicePlug(row.kind, row.state), 0);
    EXPECT_EQ(Of(peer, NQS_MSG_PEER_GET_DEFAULT_PARAMS).size(), row.asked) << row.kind << "," << row.state;
  }
  EXPECT_EQ(Of(peer, NQS_MSG_PEER_GET_DEFAULT_PARAMS)[0][NQS_KEY_MODE].asInt(), 0);
}

TEST_F(Families, PeerPollAsksOnceThePeerAnswers) {
  Platform(2);
  // The request stays pending through all the polls below and is cleared only once the peer is
  // alive and has been asked.
  SetDefaultParamsRequest(1);
  EXPECT_EQ(PollDefaultParamsPeer(), 0);  // no peer yet: nothing

  const Peer peer = AddPeer(CLIENT_TYPE_DISPLAY_PEER);
  PollDefaultParamsPeer();
  ASSERT_EQ(Of(peer, NQS_MSG_KEEP_ALIVE).size(), 1u);
  EXPECT_EQ(Of(peer, NQS_MSG_KEEP_ALIVE)[0][NQS_KEY_CLIENT_TYPE].asInt(), 6);
  // The limit itself still counts as waiting: the poll gives up at PEER_POLL_WAIT_MS + 1. That
  // poll sends nothing, so the second keep-alive comes one poll later.
  now += PEER_POLL_WAIT_MS;
  PollDefaultParamsPeer();  // still waiting
  now += 1;
  PollDefaultParamsPeer();  // gave up: idle
  EXPECT_EQ(Of(peer, NQS_MSG_KEEP_ALIVE).size(), 1u);
  PollDefaultParamsPeer();  // asks again
  EXPECT_EQ(Of(peer, NQS_MSG_KEEP_ALIVE).size(), 2u);

  SetPeerAlive(1);
  // More polls than one ask needs: the surplus ones must send neither a second ask nor another
  // keep-alive.
  for (int i = 0; i < 5; ++i) PollDefaultParamsPeer();
  const std::vector<Json::Value> ask = Of(peer, NQS_MSG_PEER_GET_DEFAULT_PARAMS);
  ASSERT_EQ(ask.size(), 1u);
  EXPECT_EQ(ask[0][NQS_KEY_MODE].asInt(), 0);
  EXPECT_EQ(GetDefaultParamsRequest(), 0u);
  EXPECT_EQ(Of(peer, NQS_MSG_KEEP_ALIVE).size(), 2u);
}

// Starts each test with platform 0 and eye-tracking module 1 current, and counts module closes
// through a hook in place of ending a real process.
class PlatformSwitch : public FamiliesTest {
 protected:
  void SetUp() override {
    FamiliesTest::SetUp();
    EtModuleHooks h;
    h.terminateProc = [this](PROCESS_INFORMATION) {
      ++moduleCloses;
      return 1;
    };
    SetEtModuleHooks(h);
    Platform(0);
    Guard lock(g_csPlatform);
    g_PlatformSelection.curEyeTrackIdx = 1;
  }
  void TearDown() override {
    // The hook captures this fixture, so it has to be replaced before the fixture goes away.
    SetEtModuleHooks(EtModuleHooks{});
    FamiliesTest::TearDown();
  }
  // Writes the requested index directly. The lock is released on return, before the test calls
  // SwitchPlatform().
  static void Request(int idx) {
    Guard lock(g_csPlatform);
    g_PlatformSelection.reqPlatformIdx = idx;
  }
  int moduleCloses = 0;
};

TEST_F(PlatformSwitch, NothingRequested) {
  // Requested and current index are both 0 here, which SwitchPlatform() reports as -4 without
  // touching registry or module.
  EXPECT_EQ(SwitchPlatform(), -4);
  DWORD stored = 0;
  EXPECT_NE(RegReadDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ\\Platform", "PlatformSelectedIdx", &stored), 0);
  EXPECT_EQ(moduleCloses, 0);
}

TEST_F(PlatformSwitch, StoresTheNewPlatformAndClosesFilmAndModule) {
  Request(3);
  EXPECT_EQ(SwitchPlatform(), 0);
  DWORD stored = 0;
  ASSERT_EQ(RegReadDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ\\Platform", "PlatformSelectedIdx", &stored), 0);
  EXPECT_EQ(stored, 3u);
  ASSERT_EQ(RegReadDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ\\Platform\\EyeTrack", "EyeTrackSelectedIdx", &stored), 0);
  // This is -1 as a DWORD: the stored module choice belonged to the old platform and is not
  // carried over to the new one.
  EXPECT_EQ(stored, 0xFFFFFFFFu);
  // The film of the platform still current (the monitor) and the module closed.
  EXPECT_EQ(monitor.FilmCommands(), (std::vector<uint8_t>{0}));
  EXPECT_EQ(moduleCloses, 1);
  EXPECT_EQ(CountLog("Switch to new platform, Idx: 3."), 1);
  // Takes effect only at the next start.
  EXPECT_EQ(GetPlatformSelection().curPlatformIdx, 0);
}

TEST_F(PlatformSwitch, FailedRegistryWriteAborts) {
  // The folder does not exist, so the registry file cannot be created and the write fails.
  setenv(platform::kRegistryPathEnv, (dir / "no_such_folder" / "registry.db").c_str(), 1);
  Request(3);
  EXPECT_EQ(SwitchPlatform(), -1);
  const PlatformSelection sel = GetPlatformSelection();
  EXPECT_EQ(sel.curPlatformIdx, 0);
  // The failed switch puts the request back to the current index, which is why the second call at
  // the end finds nothing to do and returns -4.
  EXPECT_EQ(sel.reqPlatformIdx, 0);
  EXPECT_EQ(CountLog("Write registry error, abort switching platform.\n "), 1);
  // The registry is written before anything is closed, so after a failed write the film and the
  // module are left as they were.
  EXPECT_TRUE(monitor.FilmCommands().empty());
  EXPECT_EQ(moduleCloses, 0);
  EXPECT_EQ(SwitchPlatform(), -4);
}

}  // namespace
