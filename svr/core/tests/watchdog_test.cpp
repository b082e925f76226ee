/*
 * Runs the watchdog's schedule without waiting: each DogTick call stands for one second, and
 * FakeJobs notes the tick at which each job ran, so tests compare lists of tick numbers.
 * DogCounters carries the schedule from call to call; keeping the same counters continues it, and
 * fresh ones begin again. The last test puts ServiceDogJobs in place of the fake and works on the
 * real client table and runtime state, which it clears before and after.
 */
#include "core/watchdog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/protocol.h"
#include "core/state_store.h"
#include "core/tcp_server.h"

namespace {

// Jobs that note the tick of each call; the answers are set by the test.
struct FakeJobs : DogJobs {
  int tick = 0;
  std::map<std::string, std::vector<int>> calls;
  void Note(const std::string& what) { calls[what].push_back(tick); }

  bool needReady = true;
  bool online = false;
  int uuidResult = -1;
  bool moduleConnected = false;
  int sendResult = 0;
  bool trayRunning = true;
  DWORD session = 1;
  std::vector<int> countdowns;
  std::vector<DWORD> traySessions;

  void SaveLifeTime() override { Note("save"); }
  bool NeedReadyCheck() override { return needReady; }
  void RequestReadyCheck() override { Note("ready"); }
  bool InternetStatus() override { return online; }
  void RequestInternetCheck() override { Note("inet"); }
  // Any result above 0 counts as success and fills in the text, which StorePcUuid then expects to
  // get unchanged. Otherwise the buffer is not written.
  int GetPcUuid(char* uuid) override {
    Note("uuid");
    if (uuidResult > 0) std::strcpy(uuid, "4C4C4544-0042");
    return uuidResult;
  }
  void StorePcUuid(const char* uuid) override {
    EXPECT_STREQ(uuid, "4C4C4544-0042");
    Note("store");
  }
  // Writes the id only when a module is connected. SendKeepAlive expects the same 7, which shows
  // that the id found is the one used.
  bool FindModule(ConnId* socket) override {
    if (moduleConnected) *socket = ConnId{7};
    return moduleConnected;
  }
  int SendKeepAlive(ConnId socket) override {
    EXPECT_EQ(socket, ConnId{7});
    Note("keepalive");
    return sendResult;
  }
  void RequestModuleReset() override { Note("reset"); }
  bool TrayRunning() override {
    Note("traycheck");
    return trayRunning;
  }
  DWORD ActiveSession() override { return session; }
  void ResetTrayList() override { Note("resetlist"); }
  void CallTrayInSession(DWORD s) override {
    Note("call");
    traySessions.push_back(s);
  }
  void DropTrayClients(DWORD s) override {
    Note("drop");
    traySessions.push_back(s);
  }
  void ForgetTraySession(DWORD) override { Note("forget"); }
  void SetTrayCountdown(int v) override {
    Note("countdown");
    countdowns.push_back(v);
  }
  void TrayLaunchTick() override { Note("launch"); }

  // Looking up a job that did not run creates an empty list, so it can be compared like the
  // others.
  std::vector<int> Ticks(const std::string& what) { return calls[what]; }
};

// The tick is raised before the call, so the first one is 1. It goes on across calls with the same
// jobs, as do the counters.
void Ticks(FakeJobs& jobs, DogCounters& c, int ticks) {
  for (int i = 0; i < ticks; ++i) {
    ++jobs.tick;
    DogTick(c, jobs);
  }
}

TEST(Watchdog, ScheduleOfTheFirstTicks) {
  FakeJobs jobs;
  jobs.moduleConnected = true;
  DogCounters c;
  Ticks(jobs, c, 40);
  // Ready checks are 16 ticks apart, so the next would be 43, past the end of this run.
  EXPECT_EQ(jobs.Ticks("ready"), (std::vector<int>{11, 27}));
  EXPECT_EQ(jobs.Ticks("inet"), (std::vector<int>{10}));
  // The fake keeps failing to give a uuid, so it is asked again every 5 ticks and nothing is
  // stored.
  EXPECT_EQ(jobs.Ticks("uuid"), (std::vector<int>{4, 9, 14, 19, 24, 29, 34, 39}));
  EXPECT_TRUE(jobs.Ticks("store").empty());
  std::vector<int> thirds;
  for (int t = 3; t <= 40; t += 3) thirds.push_back(t);
  EXPECT_EQ(jobs.Ticks("keepalive"), thirds);
  EXPECT_TRUE(jobs.Ticks("reset").empty());
  EXPECT_EQ(jobs.Ticks("traycheck"), (std::vector<int>{9, 19, 29, 39}));
  EXPECT_EQ(jobs.Ticks("launch").size(), 40u);
  EXPECT_TRUE(jobs.Ticks("save").empty());
}

TEST(Watchdog, ReadyCheckOnlyWhenTheDeviceNeedsIt) {
  FakeJobs jobs;
  jobs.needReady = false;
  DogCounters c;
  Ticks(jobs, c, 40);
  EXPECT_TRUE(jobs.Ticks("ready").empty());
  jobs.needReady = true;
  Ticks(jobs, c, 20);  // the counter kept running: next slot is tick 43
  EXPECT_EQ(jobs.Ticks("ready"), (std::vector<int>{43, 59}));
}

TEST(Watchdog, InternetCheckPeriodFollowsTheLastResult) {
  for (bool online : {false, true}) {
    FakeJobs jobs;
    jobs.online = online;
    DogCounters c;
    // Long enough for a second check when online, 3600 ticks after the first at 10, but not for a
    // third. Offline the gap is 60 ticks, and only the first four checks are compared.
    Ticks(jobs, c, 3700);
    const std::vector<int> expected =
        online ? std::vector<int>{10, 3610} : std::vector<int>{10, 70, 130, 190};
    const std::vector<int> got = jobs.Ticks("inet");
    ASSERT_GE(got.size(), expected.size()) << online;
    EXPECT_EQ(std::vector<int>(got.begin(), got.begin() + expected.size()), expected) << online;
    if (online) {
      EXPECT_EQ(got.size(), 2u);
    }
  }
}

TEST(Watchdog, UuidStoredOnceOnSuccess) {
  FakeJobs jobs;
  DogCounters c;
  Ticks(jobs, c, 13);
  // This is the length of the fake's text. The attempts at 4 and 9 have failed by now; the one at
  // 14 succeeds and ends the asking, though the run goes on to tick 43.
  jobs.uuidResult = 13;
  Ticks(jobs, c, 30);
  EXPECT_EQ(jobs.Ticks("uuid"), (std::vector<int>{4, 9, 14}));
  EXPECT_EQ(jobs.Ticks("store"), (std::vector<int>{14}));
}

TEST(Watchdog, KeepAliveFailuresAskForAModuleReset) {
  struct Case {
    bool connected;
    int sendResult;
    bool reset;
  };
  // Only a send result of -1 leads to a reset, and it does so at each keep-alive, here on ticks 3
  // and 6. A result of -2 does not, nor does a missing module, for which no send is made.
  for (const Case& k : {Case{false, -1, false}, Case{true, 0, false}, Case{true, -2, false}, Case{true, -1, true}}) {
    FakeJobs jobs;
    jobs.moduleConnected = k.connected;
    jobs.sendResult = k.sendResult;
    DogCounters c;
    Ticks(jobs, c, 6);
    EXPECT_EQ(jobs.Ticks("keepalive").size(), k.connected ? 2u : 0u);
    EXPECT_EQ(jobs.Ticks("reset"), k.reset ? (std::vector<int>{3, 6}) : std::vector<int>{});
  }
}

TEST(Watchdog, MissingTrayIsDroppedAndStartedAgainOrLeftToSessionZero) {
  FakeJobs jobs;
  jobs.trayRunning = false;
  jobs.session = 0xFFFFFFFF;  // no console session is an "other" session too
  DogCounters c;
  // Ten ticks hold exactly one tray check, at tick 9.
  Ticks(jobs, c, 10);
  EXPECT_EQ(jobs.Ticks("drop"), (std::vector<int>{9}));
  EXPECT_EQ(jobs.Ticks("forget"), (std::vector<int>{9}));
  EXPECT_EQ(jobs.countdowns, (std::vector<int>{2}));
  EXPECT_TRUE(jobs.Ticks("call").empty());
  // The countdown is set before the launcher's tick of the same second.
  EXPECT_EQ(jobs.Ticks("launch")[8], 9);

  FakeJobs zero;
  zero.trayRunning = false;
  zero.session = 0;
  DogCounters c0;
  Ticks(zero, c0, 10);
  EXPECT_EQ(zero.Ticks("resetlist"), (std::vector<int>{9}));
  // In session 0 the list is reset and a start is asked for in any session. The fake notes
  // sessions for calls and drops alike, but nothing was dropped, so this value comes from the
  // call.
  EXPECT_EQ(zero.traySessions, (std::vector<DWORD>{0xFFFFFFFF}));
  EXPECT_TRUE(zero.Ticks("drop").empty());
  EXPECT_TRUE(zero.countdowns.empty());
}

TEST(Watchdog, LifeTimeSavedEachHour) {
  FakeJobs jobs;
  DogCounters c;
  Ticks(jobs, c, 7200);
  // The first save comes after a full hour, not at the start.
  EXPECT_EQ(jobs.Ticks("save"), (std::vector<int>{3600, 7200}));
}

// The service's jobs against the real client table: a module whose connection
// broke makes the keep-alive fail and asks for a module reset.
struct BrokenConn : ServerConnection {
  void Close() override {}
  // The client stays in the table with its type, so it is found as a module; only the sending
  // fails.
  bool SendAll(const char*, std::size_t) override { return false; }
  bool FindPeer(uint32_t*, std::filesystem::path*) const override { return false; }
};

TEST(Watchdog, ServiceJobsResetTheModuleWhenItsConnectionBroke) {
  {
    std::lock_guard<CritSec> lock(g_csClients);
    ClientManage::ClearAll();
  }
  // Clears earlier reset requests, so that the 0 and 1 below count this test's own.
  ResetRuntimeState();
  ServiceDogJobs jobs;
  DogCounters c;
  // The keep-alive is due on every third tick, so this loop holds one, and the loop below, with
  // the same counters, holds the next at tick 6.
  for (int i = 0; i < 3; ++i) DogTick(c, jobs);
  EXPECT_EQ(GetRuntimeState().moduleResetRequest, 0u);  // no module, no reset

  const ConnId id = NewConnId();
  {
    std::lock_guard<CritSec> lock(g_csClients);
    ASSERT_EQ(ClientManage::AddClientInfo(id, std::make_shared<BrokenConn>()), 0);
    ASSERT_EQ(ClientManage::SetClientType(id, CLIENT_TYPE_EYETRACK_MODULE), 0);
  }
  for (int i = 0; i < 3; ++i) DogTick(c, jobs);
  EXPECT_EQ(GetRuntimeState().moduleResetRequest, 1u);
  ResetRuntimeState();
  std::lock_guard<CritSec> lock(g_csClients);
  ClientManage::ClearAll();
}

}  // namespace
