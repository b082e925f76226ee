/*
 * Tests the reading of the tray's configuration from the bottom up: serial number ranges, then
 * lines and sections, then whole files and their download. A feature counts if FUNCLIST names its
 * section; the section gives a value for the product, and an SNQ entry can replace it for some
 * serial numbers. The sysconfig file is enciphered on disk, with a local file and then built-in
 * defaults behind it. Downloads report through callbacks to a poster set for the whole process, so
 * a test that installs one removes it before its locals go.
 */
#include "tray/remote_config.h"

#include "config_test_util.h"
#include "tray/messages.h"

namespace {

using traytest::ConfigTest;
using traytest::Encipher;
using namespace tray;

// Numbers are hexadecimal and both bounds belong to the range. A single number may carry 0x, but a
// bound with 0x counts as 0: "0x1000..1FFF" therefore holds 5, and "1000..0x1FFF" does not hold
// 0x1000.
TEST(SnRanges, BoundsAndSingleNumbers) {
  struct {
    const char* ranges;
    uint32_t sn;
    bool in;
  } cases[] = {
      {"1000..1FFF", 0x1000, true},     {"1000..1FFF", 0x1FFF, true},  {"1000..1FFF", 0x0FFF, false},
      {"1000..1FFF", 0x2000, false},    {"abc", 0xABC, true},          {"0xABC", 0xABC, true},
      {"10..20,30", 0x30, true},        {"10..20,30", 0x25, false},    {"0x1000..1FFF", 0x5, true},
      {"0x1000..1FFF", 0x1000, true},   {"1000..0x1FFF", 0x1000, false}, {"FFFFFFF0..FFFFFFFF", 0xFFFFFFFFu, true},
      {"", 0, false},
      // A bound beyond 32 bits stops at the top instead of wrapping round.
      {"0..100000000", 0x5, true},      {"0..100000000", 0xFFFFFFFFu, true}, {"100000001", 0x1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(SnInRanges(c.ranges, c.sn), c.in) << c.ranges << " " << std::hex << c.sn;
}

TEST(ConfigLines, SectionsRunToTheNextBracketLine) {
  const std::vector<std::string> lines =
      SplitConfigLines("x[FUNCLIST]y\r\n\r\nFUNC = A,B # the list\n[A]\nk=v\r\n\n[B]\nk=w\n");
  // Blank lines are dropped and both kinds of line end are accepted, which leaves three bracket
  // lines and three entries.
  ASSERT_EQ(lines.size(), 6u);
  std::map<std::string, std::string> entries;
  ASSERT_TRUE(ReadSectionFromLines(lines, entries, "FUNCLIST"));
  // The section is found although other characters surround its brackets. Blanks around '=' are
  // trimmed and the text from '#' on is cut off.
  EXPECT_EQ(entries, (std::map<std::string, std::string>{{"FUNC", "A,B"}}));
  ASSERT_TRUE(ReadSectionFromLines(lines, entries, "A"));
  // The map is emptied before each read: FUNC from the section above is gone. The k of [B] does
  // not replace this one, as reading stops at the next bracket line.
  EXPECT_EQ(entries, (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_FALSE(ReadSectionFromLines(lines, entries, "C"));
}

class RemoteConfigTest : public ConfigTest {};

// Each section gives the product P7 a value first. 3DShow is then 1 for 1000 to 1FFF and for 2005,
// and STATISTICS is 0 for 2005 alone.
constexpr const char* kSysconfig =
    "[FUNCLIST]\nFUNC=BroadCast,3DShow,STATISTICS\n"
    "[BroadCast]\nPRODUCE_NAME=P7;VALUE=2\n"
    "[3DShow]\nPRODUCE_NAME=P7;VALUE=0\nSNQ=1000..1FFF,2005;VALUE=1\n"
    "[STATISTICS]\nPRODUCE_NAME=P7;VALUE=1\nSNQ=2005;VALUE=0\n";

TEST_F(RemoteConfigTest, FeaturesFollowTheProductValueAndTheSerialNumberOverride) {
  WriteConfig("config/sysconfig.ini", kSysconfig);
  // Expected switches in the order broadcast, show3d, statistics. Serial number 0x2005 meets both
  // overrides, so show3d turns from 0 to 1 and statistics from 1 to 0, while broadcast keeps the
  // product's 2.
  struct {
    uint32_t sn;
    FeatureSwitches want;
  } cases[] = {{0x0FFF, {2, 0, 1}}, {0x1000, {2, 1, 1}}, {0x1FFF, {2, 1, 1}}, {0x2005, {2, 1, 0}}};
  for (const auto& c : cases) {
    // The nines are values that no case expects, so a switch left unwritten would show.
    FeatureSwitches f{9, 9, 9};
    EXPECT_EQ(LoadFeatureSwitches(c.sn, f), 0);
    EXPECT_EQ(f.broadcast, c.want.broadcast) << std::hex << c.sn;
    EXPECT_EQ(f.show3d, c.want.show3d) << std::hex << c.sn;
    EXPECT_EQ(f.statistics, c.want.statistics) << std::hex << c.sn;
  }
}

TEST_F(RemoteConfigTest, SysconfigFallsBackToTheLocalFileThenToTheDefaults) {
  const std::string local = "[FUNCLIST]\nFUNC=3DShow\n[3DShow]\nPRODUCE_NAME=P7;VALUE=1\n";
  FeatureSwitches f;
  // Missing, then undecodable (not base64, then cipher text cut short).
  for (const std::string& remote : {std::string(), std::string("not base64 at all!"),
                                    Encipher(kSysconfig).substr(0, 24)}) {
    // Written as it is, without WriteConfig, because the loader has to meet text that it cannot
    // decode.
    if (!remote.empty()) ::WriteFile(dir_ / "config/sysconfig.ini", remote);
    WriteConfig("config/localsysconfig.ini", local);
    f = FeatureSwitches{9, 9, 9};
    EXPECT_EQ(LoadFeatureSwitches(0x1234, f), 0);
    // The local file lists 3DShow only, so broadcast and statistics come from the defaults 1 and
    // 0.
    EXPECT_EQ(f.broadcast, 1);
    EXPECT_EQ(f.show3d, 1);
    EXPECT_EQ(f.statistics, 0);
  }
  fs::remove(dir_ / "config/localsysconfig.ini");
  f = FeatureSwitches{9, 9, 9};
  // -1 tells the caller that no file counted. The switches are still filled with the defaults and
  // can be used.
  EXPECT_EQ(LoadFeatureSwitches(0x1234, f), -1);
  EXPECT_EQ(f.broadcast, 1);
  EXPECT_EQ(f.show3d, 0);
  EXPECT_EQ(f.statistics, 0);
}

// The product's name selects the value in every section, so a readable file does not help without
// one, and the result is the same as with no file.
TEST_F(RemoteConfigTest, WithoutAProductTheDefaultsApply) {
  WriteConfig("config/sysconfig.ini", kSysconfig);
  SetProduct("");
  FeatureSwitches f{9, 9, 9};
  EXPECT_EQ(LoadFeatureSwitches(0x1000, f), -1);
  EXPECT_EQ(f.broadcast, 1);
  EXPECT_EQ(f.show3d, 0);
  EXPECT_EQ(f.statistics, 0);
}

TEST_F(RemoteConfigTest, OnlyTheListedWellFormedSectionsCount) {
  // One name without ','; a listed section that is missing; a value without
  // its ';' part; a section that is present but not listed.
  WriteConfig("config/sysconfig.ini",
              "[FUNCLIST]\nFUNC=3DShow\n[3DShow]\nPRODUCE_NAME=P7;VALUE=1\n[BroadCast]\nPRODUCE_NAME=P7;VALUE=0\n");
  FeatureSwitches f;
  EXPECT_EQ(LoadFeatureSwitches(1, f), 0);
  EXPECT_EQ(f.show3d, 1);
  // The file has a 0 for BroadCast, but FUNCLIST does not name it, so the default 1 stays.
  EXPECT_EQ(f.broadcast, 1);
  WriteConfig("config/sysconfig.ini",
              "[FUNCLIST]\nFUNC=Missing,BroadCast,STATISTICS\n[BroadCast]\nPRODUCE_NAME=VALUE=0\n"
              "[STATISTICS]\nPRODUCE_NAME=P7;VALUE=1\nSNQ=1..2;VALUE=0;X=1\n");
  EXPECT_EQ(LoadFeatureSwitches(1, f), 0);
  // The text has no ';' to separate product and value, so the section is ignored and the default 1
  // applies. The missing section listed before it does not stop the reading.
  EXPECT_EQ(f.broadcast, 1);
  EXPECT_EQ(f.statistics, 1);  // an SNQ of three parts overrides nothing
  // No FUNCLIST: the file does not count and the local one is read.
  WriteConfig("config/sysconfig.ini", "[3DShow]\nPRODUCE_NAME=P7;VALUE=1\n");
  // There is no local file in this test either, so the fallback fails too.
  EXPECT_EQ(LoadFeatureSwitches(1, f), -1);
}

TEST_F(RemoteConfigTest, DebugWordByDaysAndSerialNumbers) {
  // The result is 0 when day and serial number both fit, -2 when the day is outside the duration,
  // and -1 when the serial number is outside or a text has the wrong number of parts. Days are
  // compared as plain numbers: 20261218 is greater than 20261217. LV is hexadecimal with or
  // without 0x.
  struct {
    const char* duration;
    const char* snq;
    uint32_t today;
    uint32_t sn;
    int result;
    uint32_t word;
  } cases[] = {
      {"20261217", "100..1FF;LV=80830000", 20261217, 0x150, 0, 0x80830000u},
      {"20261217", "100..1FF;LV=80830000", 20261218, 0x150, -2, 0},
      {"20261201-20261217", "100..1FF;LV=0x8F", 20261217, 0x150, 0, 0x8F},
      {"20261201-20261217", "100..1FF;LV=8F", 20261130, 0x150, -2, 0},
      {"20261201-20261217", "100..1FF;LV=8F", 20261201, 0x200, -1, 0},
      {"20261201-20261217", "100..1FF;LV=8F;X", 20261210, 0x150, -1, 0},
      {"", "100..1FF;LV=8F", 20261210, 0x150, -1, 0},
      {"20261201-20261210-20261217", "100..1FF;LV=8F", 20261210, 0x150, -1, 0},
      // Days beyond the int range stop at its top, not wrap round to day 0.
      {"4294967296-20261231", "100..1FF;LV=8F", 20261210, 0x150, -2, 0},
      {"20261201-4294967296", "100..1FF;LV=8F", 20261210, 0x150, 0, 0x8F},
      {"20261201-20261217", "100..1FF;LV=100000005", 20261210, 0x150, 0, 0xFFFFFFFFu},
  };
  for (const auto& c : cases) {
    WriteConfig("config/debug.ini",
                std::string("[Setting]\nDURATION=") + c.duration + "\nSNQ=" + c.snq + "\n");
    uint32_t word = 0;
    EXPECT_EQ(ParseDebugFile("./config/debug.ini", word, c.sn, c.today), c.result) << c.duration << " " << c.today;
    // The word is compared only on success; for a refusal the return value is what counts.
    if (c.result == 0) {
      EXPECT_EQ(word, c.word) << c.duration;
    }
  }
  WriteConfig("config/debug.ini", "[Setting]\nSNQ=100..1FF;LV=8F\n");
  uint32_t word = 0;
  // An absent DURATION gives the same result as an empty one.
  EXPECT_EQ(ParseDebugFile("./config/debug.ini", word, 0x150, 20261210), -1);
}

TEST_F(RemoteConfigTest, TodaysDebugWordAndItsFailure) {
  const platform::LocalTime now = platform::LocalTimeNow();
  char today[16];
  // Builds the day in the form the file uses, with month and day padded to two digits; without the
  // padding the number would be too small to match.
  std::snprintf(today, sizeof today, "%04d%02d%02d", now.year, now.month, now.day);
  WriteConfig("config/debug.ini", std::string("[Setting]\nDURATION=") + today + "\nSNQ=150;LV=00830000\n");
  // Preset to 7 so that the 0 after the failure below proves that the word was cleared.
  uint32_t word = 7;
  EXPECT_EQ(GetDebugWord(0x150, word), 0);
  EXPECT_EQ(word, 0x830000u);
  // The list holds the single number 150, so 0x151 is refused. A caller that ignores the result
  // still gets a word of 0 and not the one from an earlier call.
  EXPECT_EQ(GetDebugWord(0x151, word), -1);
  EXPECT_EQ(word, 0u);
}

// The download callbacks post their file's message, the debug error callback
// only for a text, and "NoSuchKey" withdraws the debug file on disk.
TEST_F(RemoteConfigTest, DownloadCallbacksPostTheirMessages) {
  std::vector<unsigned> posted;
  SetConfigPoster([&](unsigned m) { posted.push_back(m); });
  WriteConfig("config/debug.ini", "[Setting]\n");
  OnSysconfigDownloaded();
  OnSysconfigDownloadError("");
  OnIssueDownloaded();
  OnIssueDownloadError(kTelvaroClientError);
  OnDebugDownloadError("");
  OnDebugDownloadError(kTelvaroClientError);
  // Another error leaves the file in place, so the last copy can still be used. Only the answer
  // that the file no longer exists in the storage removes it.
  EXPECT_TRUE(fs::exists(dir_ / "config/debug.ini"));
  OnDebugDownloadError(kTelvaroNoSuchKey);
  EXPECT_FALSE(fs::exists(dir_ / "config/debug.ini"));
  OnDebugDownloaded();
  SetConfigPoster(nullptr);
  // Sysconfig and issue each post twice, once for success and once for the error. The debug file
  // posts three times out of four calls, since the error with an empty text posts nothing.
  EXPECT_EQ(posted, (std::vector<unsigned>{WM_NQ_DEVICE_STATUS, WM_NQ_DEVICE_STATUS, WM_NQ_ISSUE_READY,
                                           WM_NQ_ISSUE_READY, WM_NQ_DEBUGCFG_READY, WM_NQ_DEBUGCFG_READY,
                                           WM_NQ_DEBUGCFG_READY}));
}

// Fetching through the storage: a new file replaces the copy on disk; with
// the storage gone the copy is read again.
TEST_F(RemoteConfigTest, FetchedSysconfigReplacesTheCopyAndTheCopyServesWhenOffline) {
  StartStorage();
  // The mutex guards posts, since the poster may be called from a thread other than the test's.
  std::mutex m;
  std::condition_variable cv;
  int posts = 0;
  SetConfigPoster([&](unsigned msg) {
    if (msg != WM_NQ_DEVICE_STATUS) return;
    std::lock_guard<std::mutex> lock(m);
    ++posts;
    cv.notify_all();
  });
  // n is a total since the start, not a number of new posts. The predicate is checked before
  // sleeping, so a post that came before the call is not missed.
  auto waitPosts = [&](int n) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::milliseconds(traytest::kWaitMs), [&] { return posts >= n; });
  };
  // The product is part of the storage path. The value stands under V instead of VALUE, which
  // shows that the name before the '=' is not looked at.
  storage_->Put("NOVIQ_UPD/P7/sysconfig.ini", Encipher("[FUNCLIST]\nFUNC=3DShow\n[3DShow]\nPRODUCE_NAME=P7;V=1\n"));
  ASSERT_EQ(FetchSysconfig(), 0);
  ASSERT_TRUE(waitPosts(1));
  FeatureSwitches f;
  EXPECT_EQ(LoadFeatureSwitches(5, f), 0);
  EXPECT_EQ(f.show3d, 1);
  storage_->Stop();
  // Still 0 with the storage stopped: the return value covers the start of the fetch, and its
  // failure arrives later through the callback.
  ASSERT_EQ(FetchSysconfig(), 0);
  // A failed fetch posts the same message as a successful one, which is why the reader of the file
  // need not tell them apart.
  ASSERT_TRUE(waitPosts(2));
  EXPECT_EQ(LoadFeatureSwitches(5, f), 0);
  EXPECT_EQ(f.show3d, 1);
  // The poster refers to the mutex, the condition variable and the counter on this stack frame, so
  // it has to go before they do.
  SetConfigPoster(nullptr);
}

}  // namespace
