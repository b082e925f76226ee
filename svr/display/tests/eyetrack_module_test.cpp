/*
 * Tests the control that starts, watches, restarts and closes the eye-tracking module program.
 * Each call of ControlEyeTrackModule is one turn of the service loop: it reads the client
 * requests, the camera notice, the close deadline and the clock, and acts through hooks that the
 * fixture points at a FakeWorld. A test therefore sets the shared state, moves the clock by hand,
 * runs a turn and checks the recorded starts, terminations and notices. The order counts, since a
 * close and the restart after it fall in different turns. The last tests cover the EyeTrack facade
 * and the switch to another module index.
 */
#include "display/families/eyetrack_module.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/protocol.h"
#include "common/registry.h"
#include "core/client_table.h"
#include "core/state_store.h"
#include "core/tcp_server.h"
#include "display_test_util.h"

namespace fs = std::filesystem;

namespace {

using CM = std::lock_guard<CritSec>;

// Takes whatever the service sends (the notices among it) and keeps nothing.
struct NullConn : ServerConnection {
  void Close() override {}
  bool SendAll(const char*, std::size_t) override { return true; }
  bool FindPeer(uint32_t*, fs::path*) const override { return false; }
};

// The outside world of the module control: clock, launcher, process list, notices.
struct FakeWorld {
  uint64_t now = 5000000;
  std::deque<int> startResults;  // then 1
  int starts = 0;
  int terminates = 0;
  // Zero makes the fake termination fail: the program stays alive and EyeTrack_Close reports -1.
  int terminateResult = 1;
  std::vector<std::pair<std::u16string, std::u16string>> started;
  std::vector<fs::path> commandFiles;
  std::set<std::string> running;
  std::vector<std::pair<std::string, fs::path>> runningQueries;
  std::vector<std::pair<std::string, fs::path>> ended;
  // Returned by the endPrograms hook as the number of programs ended; with 0, closing the command
  // file module reports -1.
  int endedCount = 1;
  std::vector<uint32_t> notices;
  // Start records by handle: live ones and those whose program has ended.
  uintptr_t nextHandle = 0x10;
  // A handle enters on a successful start and leaves only through closeProc, so one that stays
  // behind is a leaked start record.
  std::set<uintptr_t> records;
  // A program listed here has ended although its record may still be open, which keeps ending and
  // freeing apart.
  std::set<uintptr_t> endedPrograms;
  // The highest number of records open at once; it catches an overlap that a count at the end of
  // the test would miss.
  size_t mostRecords = 0;
};

// The handle is only a number used as a set key and is never dereferenced.
uintptr_t HandleOf(const PROCESS_INFORMATION& pi) { return reinterpret_cast<uintptr_t>(pi.hProcess); }

const fs::path kWork = "/opt/noviq";

class ModuleTest : public ::testing::Test {
 protected:
  // Besides the call by the test framework, the table tests call this at the top of each row. It
  // must therefore rebuild everything: the fake world, the hooks, the control's own state, the
  // runtime state, the status words and the client table.
  void SetUp() override {
    w = FakeWorld{};
    EtModuleHooks h;
    h.nowMs = [this] { return w.now; };
    h.sleepMs = [](uint32_t) {};
    // Plays the scripted results in order and falls back to 1 when the script is used up. Only
    // result 1 yields a handle and a record; the first handle is 0x11, as the counter is raised
    // before use. With any other result the caller gets an all-zero structure.
    h.startProc = [this](const char16_t* p, const char16_t* d, STARTUPINFOW*, PROCESS_INFORMATION* pi) {
      ++w.starts;
      w.started.emplace_back(p, d);
      int r = 1;
      if (!w.startResults.empty()) {
        r = w.startResults.front();
        w.startResults.pop_front();
      }
      *pi = PROCESS_INFORMATION{};
      if (r == 1) {
        pi->hProcess = reinterpret_cast<HANDLE>(++w.nextHandle);
        w.records.insert(HandleOf(*pi));
        w.mostRecords = std::max(w.mostRecords, w.records.size());
      }
      return r;
    };
    h.terminateProc = [this](PROCESS_INFORMATION pi) {
      ++w.terminates;
      // Termination marks the program as ended but keeps its record, so the control still has to
      // call closeProc to free it.
      if (w.terminateResult != 0) w.endedPrograms.insert(HandleOf(pi));
      return w.terminateResult;
    };
    h.waitProc = [this](const PROCESS_INFORMATION& pi, DWORD) -> DWORD {
      // Only a recorded program that has not ended times out. An unknown or already freed handle
      // counts as finished.
      const bool live = w.records.count(HandleOf(pi)) > 0 && w.endedPrograms.count(HandleOf(pi)) == 0;
      return live ? WAIT_TIMEOUT : WAIT_OBJECT_0;
    };
    h.closeProc = [this](PROCESS_INFORMATION* pi) {
      w.records.erase(HandleOf(*pi));
      *pi = PROCESS_INFORMATION{};
    };
    h.startCommandFile = [this](const fs::path& f) {
      w.commandFiles.push_back(f);
      return 1;
    };
    h.programRunning = [this](const std::string& image, const fs::path& folder) {
      w.runningQueries.emplace_back(image, folder);
      return w.running.count(image) > 0;
    };
    h.endPrograms = [this](const std::string& image, const fs::path& folder) {
      w.ended.emplace_back(image, folder);
      return w.endedCount;
    };
    h.notifyEyeTrackStatus = [this](uint32_t code) {
      w.notices.push_back(code);
      return 0;
    };
    h.workFolder = [] { return kWork; };
    SetEtModuleHooks(h);
    ResetEtModuleControl();
    ResetRuntimeState();
    ResetStatusWords();
    {
      // The inner scope gives up the platform lock before the client lock is taken, so the two are
      // not nested. Equal current and requested indexes mean that no module switch is pending.
      CM lock(g_csPlatform);
      g_PlatformSelection.curPlatformIdx = 1;
      g_PlatformSelection.curEyeTrackIdx = 1;
      g_PlatformSelection.reqEyeTrackIdx = 1;
    }
    CM lock(g_csClients);
    ClientManage::ClearAll();
  }
  void TearDown() override {
    // The old hooks capture this fixture and would dangle after its destruction, so empty ones
    // replace them.
    SetEtModuleHooks(EtModuleHooks{});
    ResetEtModuleControl();
    ResetRuntimeState();
    ResetStatusWords();
    CM lock(g_csClients);
    ClientManage::ClearAll();
  }

  ConnId AddClient(int type) {
    const ConnId id = NewConnId();
    // The lock covers both calls, so no other thread can see the client before it has its type.
    CM lock(g_csClients);
    EXPECT_EQ(ClientManage::AddClientInfo(id, std::make_shared<NullConn>()), 0);
    EXPECT_EQ(ClientManage::SetClientType(id, type), 0);
    return id;
  }
  void Want(ConnId id, int on) {
    CM lock(g_csClients);
    // The request is entered with the APP1 type whatever type the client was added with, so the id
    // should belong to an APP1 client.
    ClientManage::SetEyeTrackRequest(id, CLIENT_TYPE_APP1, on);
  }
  // Stands in for the report of the module program. In these tests 1 confirms the camera, 2 asks
  // for a restart, 5 gives up at once, and 0 or 3 leave the control waiting.
  static void Notice(uint32_t n) {
    CM lock(g_csRuntime);
    g_RuntimeState.cameraNotice = n;
  }
  // The deadline is an absolute time on the fake clock, not a delay, so callers add to w.now.
  static void Deadline(uint64_t at) {
    CM lock(g_csRuntime);
    g_RuntimeState.moduleCloseDeadline = at;
  }
  // The eye-tracking status sits in the top four bits of the word: 0x30000000 gives 3.
  static uint32_t EtStatus() { return GetStatusWords().word[SW_STATUS_0] >> 28; }
  static bool ModuleClient() { return GetClientOfType(CLIENT_TYPE_EYETRACK_MODULE, nullptr); }

  // A requester whose module program started and confirmed its camera.
  ConnId StartedModule() {
    const ConnId app = AddClient(CLIENT_TYPE_APP1);
    Want(app, 1);
    // The first turn only launches the program. The client joins afterwards, as a real program
    // connects once it runs, and the second turn takes the camera notice.
    ControlEyeTrackModule();
    AddClient(CLIENT_TYPE_EYETRACK_MODULE);
    Notice(1);
    ControlEyeTrackModule();
    EXPECT_EQ(GetRuntimeState().moduleRunning, 1);
    return app;
  }

  FakeWorld w;
};

// A start may return a nonzero value that is still a failure. One turn makes at most two attempts
// and cleans up after each failed one with a termination.
TEST_F(ModuleTest, StartCountsOnlyResultOne) {
  struct Case {
    std::deque<int> results;
    bool started;
    int starts, terminates;
  };
  // With {2, 1} the first attempt fails and is terminated and the second succeeds: two starts, one
  // termination. With {2, 2} both fail, giving two of each, and the turn ends in the start error.
  const Case cases[] = {
      {{1}, true, 1, 0},     {{2, 1}, true, 2, 1},   {{0, 1}, true, 2, 1},
      {{2, 2}, false, 2, 2}, {{-1, 0}, false, 2, 2},
  };
  for (const Case& k : cases) {
    // Without a fresh setup the clients and counters of the previous row would add to this one.
    SetUp();
    w.startResults = k.results;
    const ConnId app = AddClient(CLIENT_TYPE_APP1);
    Want(app, 1);
    ControlEyeTrackModule();
    SCOPED_TRACE(k.results.front());
    EXPECT_EQ(w.starts, k.starts);
    EXPECT_EQ(w.terminates, k.terminates);
    EXPECT_EQ(w.started[0].first, (kWork / "NOVIQVaru.exe").u16string());
    EXPECT_EQ(w.started[0].second, kWork.u16string());
    if (k.started) {
      EXPECT_EQ(GetEtModuleState(), 1);
      EXPECT_EQ(EtStatus(), ET_STATUS_STARTING);
      EXPECT_TRUE(w.notices.empty());
      EXPECT_TRUE(IsEyeTrackWanted());
    } else {
      EXPECT_EQ(GetEtModuleState(), 0);
      EXPECT_EQ(EtStatus(), ET_STATUS_START_ERROR);
      EXPECT_EQ(w.notices, (std::vector<uint32_t>{NQS_NOTICE_MODULE_START_ERROR}));
      EXPECT_FALSE(IsEyeTrackWanted());  // every request withdrawn
    }
  }
}

TEST_F(ModuleTest, CameraNoticeDecidesTheStart) {
  struct Case {
    uint32_t notice;
    uint64_t after;  // ms after the start
    int state;
    uint32_t status;
    std::vector<uint32_t> notices;
    // In this table a withdrawn request always means that the module was given up, so the flag
    // also gives the expected number of terminations and whether the module client remains.
    bool wanted;
    int running;
  };
  // The wait limit is inclusive: with no usable notice the control still waits at 20000 ms and
  // times out at 20001 ms. Notice 3 behaves like no notice at all.
  const Case cases[] = {
      {1, 100, 0, ET_STATUS_STARTED, {NQS_NOTICE_MODULE_STARTED}, true, 1},
      {5, 100, 0, ET_STATUS_CAMERA_ERROR, {NQS_NOTICE_CAMERA_OPEN_ERROR}, false, 0},
      {0, 20000, 1, ET_STATUS_STARTING, {}, true, 0},
      {3, 20000, 1, ET_STATUS_STARTING, {}, true, 0},
      {0, 20001, 0, ET_STATUS_NOTICE_TIMEOUT, {NQS_NOTICE_TIMEOUT}, false, 0},
  };
  for (const Case& k : cases) {
    SetUp();
    const ConnId app = AddClient(CLIENT_TYPE_APP1);
    Want(app, 1);
    ControlEyeTrackModule();
    AddClient(CLIENT_TYPE_EYETRACK_MODULE);
    // The clock moves after the starting turn, so the value is the age of the start when the
    // notice is looked at.
    w.now += k.after;
    Notice(k.notice);
    ControlEyeTrackModule();
    SCOPED_TRACE(std::to_string(k.notice) + " after " + std::to_string(k.after));
    EXPECT_EQ(GetEtModuleState(), k.state);
    EXPECT_EQ(EtStatus(), k.status);
    EXPECT_EQ(w.notices, k.notices);
    EXPECT_EQ(IsEyeTrackWanted(), k.wanted);
    EXPECT_EQ(GetRuntimeState().moduleRunning, k.running);
    // A module given up is closed with its client.
    EXPECT_EQ(w.terminates, k.wanted ? 0 : 1);
    EXPECT_EQ(ModuleClient(), k.wanted);
  }
}

TEST_F(ModuleTest, CameraOpenFailureRestartsTheModuleWithANewWait) {
  const ConnId app = AddClient(CLIENT_TYPE_APP1);
  Want(app, 1);
  ControlEyeTrackModule();
  AddClient(CLIENT_TYPE_EYETRACK_MODULE);
  Notice(2);
  ControlEyeTrackModule();
  EXPECT_EQ(w.terminates, 1);
  EXPECT_FALSE(ModuleClient());
  EXPECT_EQ(GetRuntimeState().moduleResetRequest, 0u);
  // The failing turn only closes the module; the restart is left to the next turn.
  EXPECT_EQ(w.starts, 1);
  w.now += 15000;
  ControlEyeTrackModule();  // the next turn starts it again
  EXPECT_EQ(w.starts, 2);
  // The start clears the old notice. If the 2 stayed, the next turn would take it for a failure of
  // the new program.
  EXPECT_EQ(GetRuntimeState().cameraNotice, 0u);
  EXPECT_EQ(EtStatus(), ET_STATUS_STARTING);
  // Counted from the first start this would be 35000 ms and long past the limit. Counted from the
  // restart it is exactly 20000 ms and still allowed, and one more millisecond ends the wait.
  w.now += 20000;
  ControlEyeTrackModule();
  EXPECT_EQ(GetEtModuleState(), 1);  // the wait counts from the new start
  w.now += 1;
  ControlEyeTrackModule();
  EXPECT_EQ(EtStatus(), ET_STATUS_NOTICE_TIMEOUT);
}

TEST_F(ModuleTest, RepeatedCameraOpenFailuresGiveUpAfterThreeRestarts) {
  const ConnId app = AddClient(CLIENT_TYPE_APP1);
  Want(app, 1);
  // Each round is one start and one failure. The control answers the first three failures with a
  // restart and keeps the request.
  for (int round = 0; round < 3; ++round) {
    ControlEyeTrackModule();  // start
    Notice(2);
    ControlEyeTrackModule();  // reset
    ASSERT_TRUE(IsEyeTrackWanted());
  }
  ControlEyeTrackModule();
  // Four starts are the first one plus three restarts; the next failure uses up the allowance and
  // withdraws the request.
  EXPECT_EQ(w.starts, 4);
  Notice(2);
  ControlEyeTrackModule();
  EXPECT_EQ(EtStatus(), ET_STATUS_CAMERA_ERROR);
  EXPECT_EQ(w.notices, (std::vector<uint32_t>{NQS_NOTICE_CAMERA_OPEN_ERROR}));
  EXPECT_FALSE(IsEyeTrackWanted());
  // With the request gone, a further turn must not launch anything.
  ControlEyeTrackModule();
  EXPECT_EQ(w.starts, 4);

  // A new request starts counting anew.
  Want(app, 1);
  for (int round = 0; round < 3; ++round) {
    ControlEyeTrackModule();
    Notice(2);
    ControlEyeTrackModule();
  }
  EXPECT_TRUE(IsEyeTrackWanted());
}

TEST_F(ModuleTest, CameraFailureCountStartsAnewWithEachSession) {
  // After three restarts the session ends (request withdrawn, or a module
  // switch); the next session's first failure is restarted, not given up.
  for (const bool bySwitch : {false, true}) {
    SetUp();
    // The switch writes the chosen index to the registry, so each pass gets a private store.
    displaytest::TempRegistry registry;
    const ConnId app = AddClient(CLIENT_TYPE_APP1);
    Want(app, 1);
    for (int round = 0; round < 3; ++round) {
      ControlEyeTrackModule();
      Notice(2);
      ControlEyeTrackModule();
    }
    if (bySwitch) {
      {
        CM lock(g_csPlatform);
        g_PlatformSelection.reqEyeTrackIdx = 4;
      }
      SwitchEyeTrackModule();
    } else {
      Want(app, 0);
      // This turn has to see the withdrawn request. Without it, off and on again would look like
      // one unbroken session and the failure count would remain.
      ControlEyeTrackModule();
      Want(app, 1);
    }
    ControlEyeTrackModule();
    // Taken after the new session's first start, so the check below counts only the restart that
    // follows its failure.
    const int starts = w.starts;
    Notice(2);
    ControlEyeTrackModule();
    SCOPED_TRACE(bySwitch ? "switch" : "withdrawn");
    EXPECT_TRUE(w.notices.empty());
    EXPECT_TRUE(IsEyeTrackWanted());
    ControlEyeTrackModule();
    EXPECT_EQ(w.starts, starts + 1);
  }
}

// Rounds 0, 1, 3, 4 and 5 fail, five failures in all. Without the successful camera in round 2 the
// fourth of them, in round 4, would give up and withdraw the request.
TEST_F(ModuleTest, CameraRunningBetweenFailuresResetsTheCount) {
  const ConnId app = AddClient(CLIENT_TYPE_APP1);
  Want(app, 1);
  for (int round = 0; round < 6; ++round) {
    ControlEyeTrackModule();
    Notice(round == 2 ? 1 : 2);
    ControlEyeTrackModule();
    if (round == 2) {
      // Running: a reset request restarts it like the camera failure does.
      CM lock(g_csRuntime);
      g_RuntimeState.moduleResetRequest = 1;
    }
    ControlEyeTrackModule();
  }
  EXPECT_TRUE(IsEyeTrackWanted());
}

TEST_F(ModuleTest, StartRecordsAreFreedOnceTheirProgramEnded) {
  // Restarts on camera failures and a give-up: never more than one record.
  const ConnId app = AddClient(CLIENT_TYPE_APP1);
  Want(app, 1);
  for (int round = 0; round < 5; ++round) {
    ControlEyeTrackModule();
    Notice(2);
    ControlEyeTrackModule();
  }
  // Five rounds give only four starts, because the fourth failure gives up and the last round
  // finds no request.
  EXPECT_EQ(w.starts, 4);
  EXPECT_EQ(w.mostRecords, 1u);
  EXPECT_TRUE(w.records.empty());

  // A program that ends by itself is collected at the next turn.
  const ConnId again = StartedModule();
  ASSERT_EQ(w.records.size(), 1u);
  // Marks the only open record as ended without a termination, as if the program had exited by
  // itself.
  w.endedPrograms.insert(*w.records.begin());
  ControlEyeTrackModule();
  EXPECT_TRUE(w.records.empty());
  // Its close finds nothing left to end, and then the record is gone for good.
  Want(again, 0);
  ControlEyeTrackModule();
  EXPECT_TRUE(w.records.empty());
}

TEST_F(ModuleTest, WithdrawnRequestIsPutOffUntilTheDeadline) {
  const ConnId app = StartedModule();
  Want(app, 0);
  // The program keeps running for 5000 ms after this point even though nobody asks for it now.
  Deadline(w.now + 5000);
  ControlEyeTrackModule();
  EXPECT_EQ(w.terminates, 0);
  EXPECT_TRUE(ModuleClient());
  // Asked again before the deadline: the program goes on, no restart.
  Want(app, 1);
  w.now += 3000;
  ControlEyeTrackModule();
  EXPECT_EQ(w.starts, 1);
  EXPECT_EQ(w.terminates, 0);
  Want(app, 0);
  // This makes 3000 + 1999 = 4999 ms, one short of the deadline, so the module stays. At exactly
  // 5000 ms it is closed. Asking again in between did not move the deadline.
  w.now += 1999;
  ControlEyeTrackModule();
  EXPECT_EQ(w.terminates, 0);
  w.now += 1;
  ControlEyeTrackModule();
  EXPECT_EQ(w.terminates, 1);
  EXPECT_FALSE(ModuleClient());
  EXPECT_EQ(GetRuntimeState().moduleRunning, 0);
  EXPECT_EQ(EtStatus(), ET_STATUS_CLOSED);
  ControlEyeTrackModule();
  EXPECT_EQ(w.terminates, 1);  // nothing left to close
  EXPECT_EQ(w.starts, 1);
}

TEST_F(ModuleTest, NothingWantedNothingRunningDoesNothing) {
  // The turns span 28000 ms, longer than the 20000 ms camera wait, so an idle control must not run
  // into a timeout either.
  for (int i = 0; i < 5; ++i) {
    ControlEyeTrackModule();
    EXPECT_EQ(GetEtModuleState(), 0);
    w.now += 7000;
  }
  EXPECT_EQ(w.starts, 0);
  EXPECT_EQ(w.terminates, 0);
  EXPECT_EQ(EtStatus(), 0u);
}

// Supervision looks at the client only when more than 6000 ms have passed since its last check.
// After the check at 7000 ms, 3000 ms more brings none, while 6001 ms finds the client missing and
// closes the module. The standing request then starts it again one turn later.
TEST_F(ModuleTest, VanishedModuleClientIsResetWithinSixSeconds) {
  StartedModule();
  w.now += 7000;
  ControlEyeTrackModule();  // first supervision check: all well
  DeleteEyeTrackClient();   // the module program died
  w.now += 3000;
  ControlEyeTrackModule();
  EXPECT_EQ(w.terminates, 0);
  w.now += 3001;
  ControlEyeTrackModule();
  EXPECT_EQ(w.terminates, 1);
  EXPECT_EQ(GetRuntimeState().moduleRunning, 0);
  ControlEyeTrackModule();
  EXPECT_EQ(w.starts, 2);
}

// A leftover program of the same name blocks the launch, but this is not a failed start: the
// request stays and the launch follows once the program is gone. The stale module client is
// dropped meanwhile.
TEST_F(ModuleTest, PreviousProgramStillRunningPostponesTheStart) {
  const ConnId app = AddClient(CLIENT_TYPE_APP1);
  Want(app, 1);
  AddClient(CLIENT_TYPE_EYETRACK_MODULE);
  w.running.insert("NOVIQVaru.exe");
  ControlEyeTrackModule();
  ControlEyeTrackModule();
  EXPECT_EQ(w.starts, 0);
  EXPECT_FALSE(ModuleClient());
  w.running.clear();
  ControlEyeTrackModule();
  EXPECT_EQ(w.starts, 1);
}

TEST_F(ModuleTest, DualCameraRunsItsCommandFileAndCloseEndsItsProgram) {
  {
    CM lock(g_csPlatform);
    // With this selection the module is run by a command file in its own folder, so the start and
    // end go through other hooks than the launcher.
    g_PlatformSelection.curPlatformIdx = 3;
    g_PlatformSelection.curEyeTrackIdx = 2;
    g_PlatformSelection.reqEyeTrackIdx = 2;
  }
  const fs::path folder = kWork / "DualCamera";
  const ConnId app = AddClient(CLIENT_TYPE_APP1);
  Want(app, 1);
  w.running.insert("FeatureExtraction.exe");
  ControlEyeTrackModule();
  EXPECT_TRUE(w.commandFiles.empty());
  ASSERT_FALSE(w.runningQueries.empty());
  // The query names the folder as well as the image, so the control asks about the program in this
  // folder and not just its name.
  EXPECT_EQ(w.runningQueries.back(), std::make_pair(std::string("FeatureExtraction.exe"), folder));
  w.running.clear();
  ControlEyeTrackModule();
  EXPECT_EQ(w.commandFiles, (std::vector<fs::path>{folder / "FeatureExtraction.cmd"}));
  EXPECT_EQ(w.starts, 0);  // not through the program launcher

  EXPECT_EQ(EyeTrack_Close(), 0);
  // Checked before the second close, which would add another entry to the list.
  EXPECT_EQ(w.ended, (std::vector<std::pair<std::string, fs::path>>{{"FeatureExtraction.exe", folder}}));
  w.endedCount = 0;
  EXPECT_EQ(EyeTrack_Close(), -1);
  EXPECT_EQ(w.terminates, 0);
}

// The facade looks up the module by the current index at each call, so changing the index
// redirects the next call without a new setup.
TEST_F(ModuleTest, FacadeFollowsTheCurrentIndex) {
  EXPECT_EQ(EyeTrack_Init(), 0);
  EXPECT_EQ(EyeTrack_PostInit(), ET_NotSupported);
  EXPECT_EQ(EyeTrack_Open(), 0);
  w.terminateResult = 0;
  EXPECT_EQ(EyeTrack_Close(), -1);
  // These lie just below and just above the valid indexes 0 to 5; each facade call must answer -2
  // and launch nothing.
  for (int idx : {-1, 6}) {
    {
      CM lock(g_csPlatform);
      g_PlatformSelection.curEyeTrackIdx = idx;
    }
    EXPECT_EQ(EyeTrack_Init(), -2);
    EXPECT_EQ(EyeTrack_PostInit(), -2);
    EXPECT_EQ(EyeTrack_Open(), -2);
    EXPECT_EQ(EyeTrack_Close(), -2);
  }
  EXPECT_EQ(w.starts, 1);
  // The position in the table is the module index. Index 2 has no entry because it runs a command
  // file instead of a launched program.
  const char* programs[] = {"NOVIQETTQEyetrack.exe", "NOVIQVaru.exe", nullptr, "NOVIQETDualCamera_Medical.exe",
                            "NOVIQETTalvaneUDP.exe", "NOVIQETOpalis.exe"};
  for (int idx = 0; idx < ET_MODULE_COUNT; ++idx) {
    if (!programs[idx]) continue;
    {
      CM lock(g_csPlatform);
      g_PlatformSelection.curEyeTrackIdx = idx;
    }
    // Cleared for each index, so the single entry left is the launch of this module.
    w.started.clear();
    EXPECT_EQ(EyeTrack_Open(), 0);
    ASSERT_EQ(w.started.size(), 1u);
    EXPECT_EQ(w.started[0].first, (kWork / programs[idx]).u16string());
  }
}

// The running module must be stopped while the old index is still current, since that index
// decides how it is closed.
TEST_F(ModuleTest, SwitchStopsTheRunningModuleAndStoresTheNewIndex) {
  displaytest::TempRegistry registry;
  StartedModule();
  {
    CM lock(g_csPlatform);
    g_PlatformSelection.reqEyeTrackIdx = 3;
  }
  SwitchEyeTrackModule();
  EXPECT_EQ(w.terminates, 1);  // the module of the old index
  EXPECT_FALSE(ModuleClient());
  EXPECT_EQ(GetRuntimeState().moduleRunning, 0);
  const PlatformSelection sel = GetPlatformSelection();
  EXPECT_EQ(sel.curEyeTrackIdx, 3);
  EXPECT_EQ(sel.reqEyeTrackIdx, 3);
  // The index is also published from bit 8 of status word 1: index 3 is stored as 0x300 and shifts
  // back to 3.
  EXPECT_EQ((GetStatusWords().word[SW_STATUS_1] & STATUS1_EYETRACK_MASK) >> 8, 3u);
  DWORD stored = 0;
  EXPECT_EQ(RegReadDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ\\Platform\\EyeTrack", "EyeTrackSelectedIdx", &stored),
            0);
  EXPECT_EQ(stored, 3u);
  // Requested and current index now agree, so repeated calls must not close anything again.
  SwitchEyeTrackModule();
  SwitchEyeTrackModule();
  EXPECT_EQ(w.terminates, 1);
}

}  // namespace
