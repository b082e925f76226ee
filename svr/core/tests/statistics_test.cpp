/*
 * Checks the usage statistics: the action queue, the upload body, the facts collected about the
 * machine, the test for a changed installation and the lifetime counters. Actions enter through
 * AddStatAction, which thins out bursts of SWMD mode switches, and BuildStatBody turns a record
 * and the first queued actions into JSON. The Update_CIS functions fill the shared record and
 * clear their group in a mask, and the queue reports its size only when all groups are cleared.
 * Time comes from a replaceable clock, so tests advance g_tick instead of sleeping. The queue and
 * the switch count outlive a single test, which is why the fixture closes any burst and empties
 * the queue on both sides.
 */
#include "core/statistics.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/registry.h"
#include "testsupport/temp_dir.h"
#include "stat_test_util.h"

namespace fs = std::filesystem;

namespace {

// The function returns void because ASSERT_EQ needs that. A failure ends only this helper, not the
// test that called it. The length passed does not count the terminating zero.
void WriteText(const char* key, const char* name, const std::string& text) {
  ASSERT_EQ(RegWriteString(HKEY_LOCAL_MACHINE, key, name, text.c_str(), static_cast<DWORD>(text.size())), 0);
}

// Returns false on a read error and leaves out untouched, which lets a test check that a value was
// not written.
bool ReadText(const char* key, const char* name, std::string* out) {
  char buf[256] = {};
  if (RegReadString(HKEY_LOCAL_MACHINE, key, name, buf, sizeof buf, nullptr) != ERROR_SUCCESS) return false;
  *out = buf;
  return true;
}

bool ReadDword(const char* key, const char* name, uint32_t* out) {
  DWORD v = 0;
  if (RegReadDword(HKEY_LOCAL_MACHINE, key, name, &v) != ERROR_SUCCESS) return false;
  *out = v;
  return true;
}

constexpr const char* STAT_KEY = "SOFTWARE\\NOVIQ\\Statistics";
constexpr const char* VERSION_KEY = "SOFTWARE\\NOVIQ\\Version";

// Milliseconds for the test clock. It is atomic because the concurrent test reads it from several
// threads through AddStatAction, and global so that the clock lambda needs no capture. It is not
// set back between tests.
std::atomic<uint64_t> g_tick{1000000};

using stattest::FixedLocalTime;

class StatisticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_ = std::make_unique<testsupport::TempRegistry>("stat_test_");
    ResetLifeTimeForTest();
    SetStatClock({[] { return g_tick.load(); }, FixedLocalTime});
    // A plain action ends any burst of mode switches; the long pause makes
    // the next switch start a fresh count.
    AddStatAction("RESET", "");
    // One millisecond more than the limit is needed, because a pause of exactly SWMD_RESET_MS does
    // not yet start a new count.
    g_tick += SWMD_RESET_MS + 1;
    RemoveStatActions(-1);
  }
  void TearDown() override {
    // A burst left open would put its count before the next test's first
    // plain action, in whatever fixture that runs.
    AddStatAction("RESET", "");
    // -1 removes the whole queue, including a summary that the RESET action may have put in front
    // of itself.
    RemoveStatActions(-1);
    SetStatClock({});
    registry_.reset();
  }

  // Adds n switches with the values TB_1 to TB_n, 500 ms apart. The clock also moves after the
  // last one, so on return the last switch is already 500 ms old.
  static void Switch(int n) {
    for (int i = 0; i < n; ++i) {
      AddStatAction("SWMD", "TB_" + std::to_string(i + 1));
      g_tick += 500;
    }
  }

  // Flattens the queue to ACTION:VALUE strings in queue order, so a test can compare order and
  // content at once without the time stamps.
  static std::vector<std::string> Values() {
    std::vector<std::string> v;
    for (const StatAction& a : GetStatActions()) v.push_back(a.ACTION + ":" + a.VALUE);
    return v;
  }

  std::unique_ptr<testsupport::TempRegistry> registry_;
};

// The limit lets one action in after 200 are queued. From 201 on the new action is dropped without
// an error, and the older ones stay.
TEST_F(StatisticsTest, QueueTakesTwoHundredAndOneActions) {
  for (int i = 0; i < 200; ++i) AddStatAction("MENU", std::to_string(i));
  AddStatAction("MENU", "accepted");
  EXPECT_EQ(GetStatActions().size(), 201u);
  AddStatAction("MENU", "refused");
  ASSERT_EQ(GetStatActions().size(), 201u);
  EXPECT_EQ(GetStatActions().back().VALUE, "accepted");
}

// The fixed local time shows the format: month, day, hour, minute and second are padded to two
// digits and milliseconds to three.
TEST_F(StatisticsTest, ActionsCarryLocalDateAndTime) {
  AddStatAction("TRAY", "START");
  const std::vector<StatAction> q = GetStatActions();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].ACTION, "TRAY");
  EXPECT_EQ(q[0].VALUE, "START");
  EXPECT_EQ(q[0].DATE, "2026-03-07");
  EXPECT_EQ(q[0].TIME, "09:05:04.021");
}

// The first 16 switches are kept as they are. After that, a kept switch carries the count so far
// in place of its own value. The steps grow after the second multiple: 40 is 2 * 20, 60 is 2 * 30,
// 100 is 2 * 50, and so on up to 420, which is 2 * 210. The last step stays, giving 630, and the
// next count, 840, lies beyond the 700 switches. That leaves 24 entries.
TEST_F(StatisticsTest, ModeSwitchBurstIsThinned) {
  Switch(700);
  std::vector<std::string> expected;
  for (int i = 1; i <= 16; ++i) expected.push_back("SWMD:TB_" + std::to_string(i));
  // The 21st switch carries the count 20, then every 20th, 30th, 50th, 80th,
  // 130th and 210th.
  for (const char* n : {"20", "40", "60", "100", "160", "260", "420", "630"}) {
    expected.push_back(std::string("SWMD:") + n);
  }
  EXPECT_EQ(Values(), expected);
}

// Of 25 switches, 16 are kept and the 21st carries the count 20, which makes 17 entries. The plain
// action first adds the final count 25 and then itself, so 19 are queued.
TEST_F(StatisticsTest, OtherActionIsPrecededByTheSwitchCount) {
  Switch(25);
  AddStatAction("START", "5.2.6.1");
  std::vector<std::string> v = Values();
  ASSERT_EQ(v.size(), 19u);
  EXPECT_EQ(v[16], "SWMD:20");
  EXPECT_EQ(v[17], "SWMD:25");
  EXPECT_EQ(v[18], "START:5.2.6.1");
  const std::vector<StatAction> q = GetStatActions();
  EXPECT_EQ(q[17].DATE, q[18].DATE);
  EXPECT_EQ(q[17].TIME, q[18].TIME);

  // The count starts again, and a burst of up to 15 leaves no summary.
  RemoveStatActions(-1);
  // Clearing the queue is not what restarts the count; the plain action before it did that. Of
  // these 17 switches the last is dropped, then the summary 17 and the MENU action follow: 16 + 2
  // = 18.
  Switch(17);
  AddStatAction("MENU", "X");
  v = Values();
  ASSERT_EQ(v.size(), 18u);
  EXPECT_EQ(v[0], "SWMD:TB_1");
  EXPECT_EQ(v[16], "SWMD:17");
  RemoveStatActions(-1);
  // All 15 switches are kept in full, so a summary would add nothing: 15 + 1 = 16 entries.
  Switch(15);
  AddStatAction("MENU", "Y");
  EXPECT_EQ(Values().back(), "MENU:Y");
  EXPECT_EQ(Values().size(), 16u);
}

TEST_F(StatisticsTest, PauseOfThirtyOneMinutesStartsAFreshCount) {
  Switch(17);  // the 17th is dropped
  EXPECT_EQ(Values().size(), 16u);
  // Switch has already moved the clock 500 ms past the last switch, so this lands exactly on the
  // limit. The late switch still belongs to the old burst and is dropped.
  g_tick += SWMD_RESET_MS - 500;  // exactly the reset time after the last switch: not yet
  AddStatAction("SWMD", "late");
  EXPECT_EQ(Values().size(), 16u);
  g_tick += SWMD_RESET_MS + 1;
  AddStatAction("SWMD", "2DZ_7");
  EXPECT_EQ(Values().back(), "SWMD:2DZ_7");
}

// The 160 calls stay below the limit of 201 even with some summaries, so a missing MENU action
// would mean a lost update and not a full queue. The threads interleave freely, so only counts are
// checked, not the order.
TEST_F(StatisticsTest, ConcurrentActionsAreAllQueued) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 40; ++i) AddStatAction(i % 2 ? "SWMD" : "MENU", std::to_string(t));
    });
  }
  for (auto& th : threads) th.join();
  // 80 plain actions; of 80 switches the thinning keeps 16 plus any summaries.
  const std::vector<StatAction> q = GetStatActions();
  int menus = 0;
  for (const StatAction& a : q) menus += a.ACTION == "MENU";
  EXPECT_EQ(menus, 80);
  EXPECT_LE(q.size(), 201u);
}

// The record is filled by hand, so the body can be checked without the probes. PCONFIG is taken as
// given, since CPU, GPU and memory are left empty here. The quote in EID shows that text is
// escaped and survives parsing.
TEST_F(StatisticsTest, BodyHoldsRecordAndFirstActions) {
  AddStatAction("START", "5.2.6.1");
  AddStatAction("PORT", "9647");
  AddStatAction("TRAY", "START");
  NqStatRecord r;
  r.UPDATE = 2;
  r.TIME = "2026-03-07 09:05:04.021";
  r.UUID = "U-1";
  r.SN = "0000ABCD";
  r.DISPLAY = "NQ27";
  r.EID = "E\"ID";
  r.FIRMVER = "00000011";
  r.ETDEV = "Tobii";
  r.PCONFIG = "cpu,gpu,8MB,WIN10 10.0";
  r.NQUID = "U-1-0000ABCD";
  r.IP = "10.1.2.3";
  r.Location = "Town";
  r.GIS = "1.5,2.5";

  const std::string body = BuildStatBody(r, 2);
  EXPECT_NE(body.find("\n   \"Action\" : ["), std::string::npos) << body;  // styled text
  Json::Value root;
  ASSERT_TRUE(Json::Reader().parse(body, root)) << body;
  const Json::Value& p = root["Platform"];
  // Comparing with a Json::Value also checks the type: UPDATE is a number in the record but text
  // in the body. asString would have accepted a number too.
  EXPECT_EQ(p["UPDATE"], Json::Value("2"));
  EXPECT_EQ(p["TIME"].asString(), r.TIME);
  EXPECT_EQ(p["UUID"].asString(), "U-1");
  EXPECT_EQ(p["SN"].asString(), "0000ABCD");
  EXPECT_EQ(p["DISPLAY"].asString(), "NQ27");
  EXPECT_EQ(p["EID"].asString(), "E\"ID");
  EXPECT_EQ(p["FIRMVER"].asString(), "00000011");
  EXPECT_EQ(p["ETDEV"].asString(), "Tobii");
  EXPECT_EQ(p["PCONFIG"].asString(), r.PCONFIG);
  // The size check catches extra members, for example NQUID or IP, which belong to other parts of
  // the body.
  EXPECT_EQ(p.size(), 9u);
  EXPECT_EQ(root["NQUID"].asString(), "U-1-0000ABCD");
  ASSERT_EQ(root["Action"].size(), 2u);
  const Json::Value& a = root["Action"][1];
  EXPECT_EQ(a["ACTION"].asString(), "PORT");
  EXPECT_EQ(a["VALUE"].asString(), "9647");
  EXPECT_EQ(a["DATE"].asString(), "2026-03-07");
  EXPECT_EQ(a["TIME"].asString(), "09:05:04.021");
  // IP, Location and GIS come from the record and are written into the action, because queued
  // actions do not carry them.
  EXPECT_EQ(a["IP"].asString(), "10.1.2.3");
  EXPECT_EQ(a["Location"].asString(), "Town");
  EXPECT_EQ(a["GIS"].asString(), "1.5,2.5");
  EXPECT_EQ(root.size(), 3u);

  // A limit above the queue length takes what is there. A limit of 0 still gives an empty array,
  // so a reader finds Action with the same type as before.
  ASSERT_TRUE(Json::Reader().parse(BuildStatBody(r, 50), root));
  EXPECT_EQ(root["Action"].size(), 3u);
  ASSERT_TRUE(Json::Reader().parse(BuildStatBody(r, 0), root));
  EXPECT_TRUE(root["Action"].isArray());
  EXPECT_EQ(root["Action"].size(), 0u);
  EXPECT_EQ(GetStatActions().size(), 3u);  // building sends nothing away
}

TEST_F(StatisticsTest, DisplayInfoFromRuntimeState) {
  ResetRuntimeState();
  {
    std::lock_guard<CritSec> lock(g_csRuntime);
    // A serial of 0 counts as unknown and is reported as FFFFFFFF, both in SN and at the end of
    // NQUID.
    g_RuntimeState.deviceSerial = 0;
    g_RuntimeState.firmwareVersion = 0x1A2B;
    std::snprintf(g_RuntimeState.pcUuid, sizeof g_RuntimeState.pcUuid, "PC-UUID");
    std::snprintf(g_RuntimeState.eidText, sizeof g_RuntimeState.eidText, "EIDTEXT");
  }
  EXPECT_EQ(Update_CIS_DispInfo(0), 0);
  NqStatRecord r = CopyStatRecord();
  EXPECT_EQ(r.SN, "FFFFFFFF");
  EXPECT_EQ(r.FIRMVER, "00001A2B");
  EXPECT_EQ(r.NQUID, "PC-UUID-FFFFFFFF");
  EXPECT_EQ(r.EID, "EIDTEXT");
  EXPECT_EQ(GetDispInfoPending(), 0u);

  {
    std::lock_guard<CritSec> lock(g_csRuntime);
    g_RuntimeState.deviceSerial = 0x12AB;
  }
  // Numbers are written as eight upper-case hex digits, so 0x12AB becomes 000012AB.
  Update_CIS_DispInfo(0);
  EXPECT_EQ(CopyStatRecord().NQUID, "PC-UUID-000012AB");
  // With argument 1 the display fields get placeholders even though the runtime state still holds
  // a serial, a firmware version and an EID. The UUID belongs to the computer and is kept.
  Update_CIS_DispInfo(1);
  r = CopyStatRecord();
  EXPECT_EQ(r.SN, "FFFFFFFF");
  EXPECT_EQ(r.FIRMVER, "00000000");
  EXPECT_EQ(r.EID, "");
  EXPECT_EQ(r.UUID, "PC-UUID");
}

// With nothing in the registry, version and product fall back to UNNO, and the START action is
// queued all the same with that text. Each call reads the registry afresh and adds its own START
// action.
TEST_F(StatisticsTest, SoftwareInfoQueuesTheStartAction) {
  EXPECT_EQ(Update_CIS_SoftInfo(), 0);
  NqStatRecord r = CopyStatRecord();
  EXPECT_EQ(r.version, "UNNO");
  EXPECT_EQ(r.DISPLAY, "UNNO");
  EXPECT_EQ(r.ETDEV, "Tobii");
  EXPECT_EQ(GetInfoReadyMask() & INFO_SOFT, 0u);
  EXPECT_EQ(Values().back(), "START:UNNO");

  WriteText(VERSION_KEY, "NOVIQPackageVer", "5.2.6.0");
  WriteText(VERSION_KEY, "Product", "NQ27-Morlen");
  Update_CIS_SoftInfo();
  r = CopyStatRecord();
  EXPECT_EQ(r.version, "5.2.6.0");
  EXPECT_EQ(r.DISPLAY, "NQ27-Morlen");
  // The package version is still stored, so this shows that NOVIQProductVer takes precedence when
  // both exist.
  WriteText(VERSION_KEY, "NOVIQProductVer", "5.2.6.1");
  Update_CIS_SoftInfo();
  r = CopyStatRecord();
  EXPECT_EQ(r.version, "5.2.6.1");
  EXPECT_EQ(Values().back(), "START:5.2.6.1");
}

// A set bit means that the group is still awaited, in spite of the name of the mask. The count
// stays -1 while a group is missing, which keeps "not ready" apart from an empty queue. Only after
// the last group, INFO_SOFT, does it show the one queued action.
TEST_F(StatisticsTest, UploadWaitsForEveryFactGroup) {
  {
    std::lock_guard<CritSec> lock(g_csInfoReady);
    g_InfoReadyMask = 0xFFFFFFFFu;
  }
  AddStatAction("MENU", "A");
  EXPECT_EQ(GetStatActionCount(), -1);
  ClearInfoReady(INFO_DISP);
  EXPECT_EQ(GetDispInfoPending(), 0u);
  ClearInfoReady(INFO_NET | INFO_HOST);
  EXPECT_EQ(GetStatActionCount(), -1);
  EXPECT_EQ(GetInfoReadyMask(), INFO_SOFT);
  ClearInfoReady(INFO_SOFT);
  EXPECT_EQ(GetStatActionCount(), 1);
}

// The probes report the real machine, so the test compares fields with each other instead of with
// fixed text. PCONFIG must be joined from the same values that the record keeps separately, with a
// space, not a comma, between OS class and version.
TEST_F(StatisticsTest, HostInfoJoinsTheProbes) {
  {
    std::lock_guard<CritSec> lock(g_csRuntime);
    std::snprintf(g_RuntimeState.pcUuid, sizeof g_RuntimeState.pcUuid, "HOST-UUID");
  }
  EXPECT_EQ(Update_CIS_HostInfo(), 0);
  const NqStatRecord r = CopyStatRecord();
  EXPECT_EQ(r.UUID, "HOST-UUID");
  EXPECT_EQ(r.NQUID, "HOST-UUID-" + r.SN);
  EXPECT_EQ(r.PCONFIG, r.CPU + "," + r.GPU + "," + r.memory + "," + r.osClass + " " + r.osVersion);
  EXPECT_EQ(GetInfoReadyMask() & INFO_HOST, 0u);
}

// The text is the inverse of bits 8 to 23 as four hex digits. 0x00001800 gives 0x0018, inverted
// FFE7, and 0x00070100 gives 0x0701, inverted F8FE.
TEST_F(StatisticsTest, DeviceExceptionValue) {
  EXPECT_EQ(DeviceExceptionText(0x00001800u), "FFE7");
  EXPECT_EQ(DeviceExceptionText(0x00070100u), "F8FE");
}

// CPU and GPU are fixed to b and c, so a UUID of a makes the digest input abc, whose MD5 is a
// published test value. Fields not set here stay empty.
NqStatRecord DigestRecord(const std::string& uuid, const std::string& nquid) {
  NqStatRecord r;
  r.UUID = uuid;
  r.CPU = "b";
  r.GPU = "c";
  r.NQUID = nquid;
  return r;
}

TEST_F(StatisticsTest, TerminalDigestIsUpperCaseMd5) {
  EXPECT_EQ(ComputeTerminalDigest(DigestRecord("a", "")), "900150983CD24FB0D6963F7D28E17F72");  // MD5("abc")
}

// The check must come before the commit: the commit stores the digest and NQUID that the next
// check compares against. The answer is 0 for a new installation, 1 for a changed one and 2 for an
// unchanged one.
int CheckAndCommit(const NqStatRecord& record) {
  PlatformChange change;
  const int update = CheckPlatformChange(record, &change);
  CommitPlatformChange(change);
  return update;
}

TEST_F(StatisticsTest, PlatformChangeAnswers) {
  const NqStatRecord first = DigestRecord("a", "A-1");
  // Only the commit writes: without it the installation stays new.
  EXPECT_EQ(CheckPlatformChange(first, nullptr), 0);
  std::string terminfo, euid;
  EXPECT_FALSE(ReadText(STAT_KEY, "TERMINFO", &terminfo));
  EXPECT_EQ(CheckAndCommit(first), 0);  // new
  ASSERT_TRUE(ReadText(STAT_KEY, "TERMINFO", &terminfo));
  ASSERT_TRUE(ReadText(STAT_KEY, "EUID", &euid));
  EXPECT_EQ(terminfo, ComputeTerminalDigest(first));
  EXPECT_EQ(euid, "A-1");
  EXPECT_EQ(CheckAndCommit(first), 2);  // unchanged

  NqStatRecord changed = first;
  changed.GPU = "other";
  // Passing nullptr asks without keeping the result, so nothing is stored and the same question
  // gives 1 again on the next line.
  EXPECT_EQ(CheckPlatformChange(changed, nullptr), 1);
  EXPECT_EQ(CheckAndCommit(changed), 1);  // same installation, changed parts
  ASSERT_TRUE(ReadText(STAT_KEY, "TERMINFO", &terminfo));
  EXPECT_EQ(terminfo, ComputeTerminalDigest(changed));
  EXPECT_EQ(CheckAndCommit(changed), 2);

  // Both the digest and the NQUID differ from the stored ones here, so this counts as new and not
  // as changed.
  const NqStatRecord replaced = DigestRecord("z", "Z-9");
  EXPECT_EQ(CheckAndCommit(replaced), 0);  // another installation
  ASSERT_TRUE(ReadText(STAT_KEY, "EUID", &euid));
  EXPECT_EQ(euid, "Z-9");
}

// The only test that loads the counters: they load once per process.
TEST_F(StatisticsTest, LifeTimeCountsAcrossTheThirtyTwoBitWrap) {
  EXPECT_EQ(SaveLifeTime(), -1);  // nothing loaded: nothing written
  uint32_t v = 0;
  EXPECT_FALSE(ReadDword(STAT_KEY, "LIFETIME", &v));
  // 3D time reported before the load adds to the stored value.
  ASSERT_EQ(RegWriteDword(HKEY_LOCAL_MACHINE, STAT_KEY, "LIVETIME", 40), 0);
  // Without loaded counters the stored value itself is the base: 40 + 2 = 42.
  EXPECT_EQ(Increase3DTime(2), 0);
  ASSERT_TRUE(ReadDword(STAT_KEY, "LIVETIME", &v));
  EXPECT_EQ(v, 42u);

  ASSERT_EQ(RegWriteDword(HKEY_LOCAL_MACHINE, STAT_KEY, "LIFETIME", 100), 0);
  ASSERT_EQ(RegWriteDword(HKEY_LOCAL_MACHINE, STAT_KEY, "LIVETIME", 7), 0);
  g_tick = 0xFFFFF000ull;  // 49.7 days after boot, just below the 32-bit wrap
  EXPECT_EQ(LoadLifeTime(), 0);
  // The 32-bit limit is 4096 ms away, so this hour crosses it. The result must be the loaded 100
  // plus 3600 seconds, 3700.
  g_tick += 3600 * 1000;
  EXPECT_EQ(SaveLifeTime(), 0);
  ASSERT_TRUE(ReadDword(STAT_KEY, "LIFETIME", &v));
  EXPECT_EQ(v, 3700u);

  // A second load changes nothing; the next save adds only the new seconds.
  ASSERT_EQ(RegWriteDword(HKEY_LOCAL_MACHINE, STAT_KEY, "LIFETIME", 5), 0);
  // The 5 now in the registry must be ignored. The total continues from the values in memory, so
  // ten more seconds give 3700 + 10 = 3710 and not 15.
  EXPECT_EQ(LoadLifeTime(), 0);
  g_tick += 10 * 1000;
  SaveLifeTime();
  ASSERT_TRUE(ReadDword(STAT_KEY, "LIFETIME", &v));
  EXPECT_EQ(v, 3710u);

  // After the load the base is the loaded 7, so 7 + 30 = 37, and the 2 reported earlier are not
  // counted again.
  EXPECT_EQ(Increase3DTime(30), 0);
  ASSERT_TRUE(ReadDword(STAT_KEY, "LIVETIME", &v));
  EXPECT_EQ(v, 37u);
}

// Uses the real clock, so only a range can be checked. It is narrow enough to catch a wrong unit
// or epoch: seconds would fall far below it, and milliseconds since 1601 above it. Two calls may
// land in the same millisecond, hence the comparison that allows equality.
TEST(UtcTime, MillisecondsSince1970) {
  const uint64_t a = GetUtcTimeMs();
  EXPECT_GT(a, 1700000000000ull);  // after 2023
  EXPECT_LT(a, 4102444800000ull);  // before 2100
  EXPECT_GE(GetUtcTimeMs(), a);
}

}  // namespace
