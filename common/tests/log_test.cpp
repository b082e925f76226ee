/*
 * Runs the logger against a temporary registry and folder and checks what reaches the file,
 * standard error and the getters. A test first stores its settings with SetValue, then calls
 * LogInit with a program's configuration passed through With, prints, and reads the file back. The
 * logger keeps its configuration, level and mask between calls and outside the fixture, so the
 * settings must be stored before LogInit and TearDown has to initialise it anew.
 */
#include "common/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/registry.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogKey = "SOFTWARE\\NOVIQ\\Log";

class LogTest : public ::testing::Test {
 protected:
  // The logger does not create this folder itself, as NoLogFolderDropsFileLinesOnly shows; without
  // it no file would appear.
  void SetUp() override { fs::create_directory(dir_.path() / "log"); }
  void TearDown() override {
    // The clock given by With captures the fixture, so the logger must be handed another
    // configuration before the fixture is destroyed. The folder named here is never created, so
    // nothing is written to a file afterwards.
    LogConfig quiet;
    quiet.folder = dir_.path() / "gone";
    LogInit(quiet);
  }

  LogConfig With(LogConfig cfg) {
    cfg.folder = dir_.path();
    // Reads now_ at the time of each call, so a test can move the clock on while the logger is
    // running.
    cfg.clock = [this] { return now_; };
    return cfg;
  }
  void SetValue(const char* name, const std::string& text) {
    // Stores the text without a terminating NUL, so the settings reader has to cope with
    // unterminated values.
    ASSERT_EQ(RegWriteString(HKEY_LOCAL_MACHINE, kLogKey, name, text.data(), static_cast<DWORD>(text.size())), 0);
  }
  std::string Log(const char* name) { return testutil::ReadFile(dir_.path() / "log" / name); }

  testutil::TempRegistry reg_;
  testutil::TempDir dir_;
  LogTime now_{2026, 12, 14, 19, 2, 47, 123};
};

// LogInit puts the first banner into the file and LogClose the second.
const std::string kOpen = "\n" + std::string(54, '>') + "\n";
const std::string kClose = std::string(54, '<') + "\n\n";

TEST_F(LogTest, ServiceWritesDailyFileWithTwoBlanks) {
  SetValue("NQSERVER", "1");
  SetValue("LOGLEVEL", "3");
  ASSERT_EQ(LogInit(With(ServiceLogConfig())), 0);
  EXPECT_EQ(LogPrint(2, "value %d\n", 42), 0);
  LogClose();
  // The stored mask 1 appears as 000F0001 because the service adds the 0xF0000 bits.
  EXPECT_EQ(Log("NQServeLog_20261214.log"),
            kOpen + "2026-12-14 19:02:47.123  Set LV = 3 @ 000F0001\n" + "2026-12-14 19:02:47.123  value 42\n" + kClose);
}

struct ProgramCase {
  LogConfig (*config)();
  const char* mask_value;
  const char* file;
};

class LogProgramTest : public LogTest, public ::testing::WithParamInterface<ProgramCase> {};

TEST_P(LogProgramTest, FileNameAndOneBlank) {
  const ProgramCase& c = GetParam();
  SetValue(c.mask_value, "1");
  SetValue("LOGLEVEL", "2");
  LogInit(With(c.config()));
  EXPECT_EQ(LogGetLevel(), 2);
  LogPrint(2, "line\n");
  // Read without LogClose, so a line must be in the file by the time LogPrint returns, and the
  // closing banner is not there yet.
  EXPECT_EQ(Log(c.file), kOpen + "2026-12-14 19:02:47.123 line\n");
}

// The file name sets how often a new file starts: monthly for the tray and the bridge, yearly for
// the starter.
INSTANTIATE_TEST_SUITE_P(Programs, LogProgramTest,
                         ::testing::Values(ProgramCase{TrayLogConfig, "NOVIQTRAY", "NOVIQTrayLog_202612.log"},
                                           ProgramCase{BridgeLogConfig, "NQEYETRACK", "NQEyeTrackLog_202612.log"},
                                           ProgramCase{StarterLogConfig, "NQDAEMON", "NQDaemonLog_2026.log"}));

struct SettingsCase {
  LogConfig (*config)();
  const char* mask_name;
  const char* mask;  // nullptr: value absent
  const char* level;
  std::uint32_t want_mask;
  int want_level;
};

class LogSettingsTest : public LogTest, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(LogSettingsTest, MaskAndLevelFromRegistry) {
  const SettingsCase& c = GetParam();
  if (c.mask) SetValue(c.mask_name, c.mask);
  if (c.level) SetValue("LOGLEVEL", c.level);
  LogInit(With(c.config()));
  EXPECT_EQ(LogGetMask(), c.want_mask);
  EXPECT_EQ(LogGetLevel(), c.want_level);
}

// The case table keeps only a pointer to this text, so the string must live as long as the tests.
const std::string k256Ones(256, '1');

// Mask and level stand or fall together: if either is missing, both defaults apply, even when the
// other is valid. A number is read up to the first character that does not fit, so "junk" gives 0
// and "2x" gives 2. The level is then limited, 7 ending as 3 for the service and 6 as 2 for the
// bridge. The bridge mask 4096 is 0x1000, which has no bits in the low twelve, so only 0xF0000
// remains.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogSettingsTest,
    ::testing::Values(
        SettingsCase{ServiceLogConfig, "NQSERVER", "1", "3", 0xF0001, 3},
        SettingsCase{ServiceLogConfig, "NQSERVER", "1", nullptr, 0xF0505, 1},  // LOGLEVEL missing
        SettingsCase{ServiceLogConfig, "NQSERVER", nullptr, "2", 0xF0505, 1},
        SettingsCase{ServiceLogConfig, "NQSERVER", "4660", "7", 0xF0234, 3},   // 0x1234 & 0xFFF
        SettingsCase{ServiceLogConfig, "NQSERVER", "16", "-1", 0xF0010, 3},    // never silenced
        SettingsCase{ServiceLogConfig, "NQSERVER", "junk", "2x", 0xF0000, 2},
        // A value filling the whole 256-byte read has no NUL in the buffer.
        SettingsCase{ServiceLogConfig, "NQSERVER", k256Ones.c_str(), "1", 0xF0FFF, 1},
        SettingsCase{TrayLogConfig, "NOVIQTRAY", "16", "3", 0xF0010, 3},
        SettingsCase{TrayLogConfig, "NOVIQTRAY", "16", nullptr, 0x505, 1},
        SettingsCase{BridgeLogConfig, "NQEYETRACK", "4096", "6", 0xF0000, 2},
        SettingsCase{StarterLogConfig, "NQDAEMON", "4369", "3", 0x1111, 3},  // used as read
        SettingsCase{StarterLogConfig, "NQDAEMON", nullptr, "3", 0x505, 1}));

TEST_F(LogTest, OverlongSettingIsNotRead) {
  // 300 characters exceed the 256-byte read, so the mask counts as missing and takes the valid
  // level 3 down with it.
  SetValue("NQSERVER", std::string(300, '7'));
  SetValue("LOGLEVEL", "3");
  LogInit(With(ServiceLogConfig()));
  EXPECT_EQ(LogGetMask(), 0xF0505u);
  EXPECT_EQ(LogGetLevel(), 1);
}

TEST_F(LogTest, MissingRegistryStoreGivesDefaults) {
  EXPECT_EQ(LoadLogSettings(), -1);
  LogInit(With(ServiceLogConfig()));
  EXPECT_EQ(LogGetMask(), 0xF0505u);
  // Reading settings must not create the store as a side effect.
  EXPECT_FALSE(fs::exists(reg_.file()));
}

TEST_F(LogTest, LevelFiltersLines) {
  LogInit(With(ServiceLogConfig()));  // level 1
  // A filtered line returns -1, so the caller can tell it from a written one.
  EXPECT_EQ(LogPrint(2, "hidden\n"), -1);
  EXPECT_EQ(LogPrint(1, "shown\n"), 0);
  std::string log = Log("NQServeLog_20261214.log");
  EXPECT_EQ(log.find("hidden"), std::string::npos);
  EXPECT_NE(log.find("shown"), std::string::npos);
}

TEST_F(LogTest, SetLevelSelectors) {
  LogInit(With(ServiceLogConfig()));
  std::uint32_t mask = LogGetMask();
  EXPECT_EQ(LogSetLevel(2, 7), 2);
  EXPECT_EQ(LogGetMask(), mask);
  EXPECT_EQ(LogSetLevel(-1, 7), 3);
  EXPECT_EQ(LogSetLevel(6, 1), 2);
  // Selector 7 changed the level alone, while selectors 1 and 2 also add bits to the mask and
  // never clear earlier ones: 0xF0505 becomes 0xFF0555 and then 0xFFF0555, the number in the
  // logged line.
  EXPECT_EQ(LogGetMask(), mask | 0xF00055u);
  EXPECT_EQ(LogSetLevel(0, 2), 0);
  EXPECT_EQ(LogGetMask(), mask | 0xF00055u | 0xF000505u);
  EXPECT_NE(Log("NQServeLog_20261214.log").find("Set LV = 0 @ 0FFF0555\n"), std::string::npos);
}

TEST_F(LogTest, LongTextsAreCutAndCallerTextKept) {
  SetValue("NQSERVER", "1");
  SetValue("LOGLEVEL", "3");
  LogInit(With(ServiceLogConfig()));
  std::string big(2000, 'a');
  std::string caller = big;
  // The returned count is what was written after the cut, 1023 of 2000 characters.
  EXPECT_EQ(LogWriteLine(&caller[0], false), 1023);
  EXPECT_EQ(caller, big);  // cut a copy, not the caller's text
  LogPrint(1, "%s", big.c_str());
  std::string log = Log("NQServeLog_20261214.log");
  // The two cut texts stand back to back because neither ends in a line feed; only the time stamp
  // of the second separates them.
  EXPECT_NE(log.find(std::string(1023, 'a') + "2026-12-14 19:02:47.123  " + std::string(1023, 'a')), std::string::npos);
  EXPECT_EQ(log.find(std::string(1024, 'a')), std::string::npos);
  EXPECT_EQ(LogWriteLine(nullptr, true), -1);
}

TEST_F(LogTest, NewDayGoesToNewFile) {
  LogInit(With(ServiceLogConfig()));
  LogPrint(0, "before\n");
  // The date passes midnight without a new LogInit, so the file is chosen anew for a line. The new
  // file starts directly with that line, without the opening banner.
  now_ = LogTime{2026, 12, 15, 0, 0, 0, 1};
  LogPrint(0, "after\n");
  EXPECT_NE(Log("NQServeLog_20261214.log").find("before"), std::string::npos);
  EXPECT_EQ(Log("NQServeLog_20261215.log"), "2026-12-15 00:00:00.001  after\n");
}

TEST_F(LogTest, NoLogFolderDropsFileLinesOnly) {
  fs::remove(dir_.path() / "log");
  SetValue("NQSERVER", "16");  // debugger bits on
  SetValue("LOGLEVEL", "3");
  testing::internal::CaptureStderr();
  EXPECT_EQ(LogInit(With(ServiceLogConfig())), 0);
  EXPECT_EQ(LogPrint(1, "still here\n"), 0);
  // Here 0 is the number of characters written to the file, whereas the 0 from LogPrint means
  // success.
  EXPECT_EQ(LogWriteLine("x", true), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("still here\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_.path() / "log"));
}

TEST_F(LogTest, DebugPrintNeverReachesTheFile) {
  SetValue("NQSERVER", "16");
  SetValue("LOGLEVEL", "0");
  LogInit(With(ServiceLogConfig()));
  // Capturing starts after LogInit, so the exact comparison sees this one text, which carries no
  // time stamp and passes even at level 0.
  testing::internal::CaptureStderr();
  LogDebugPrint("dbg %s\n", "only");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "dbg only\n");
  EXPECT_EQ(Log("NQServeLog_20261214.log").find("dbg only"), std::string::npos);
}

TEST_F(LogTest, ConcurrentLinesStayWhole) {
  LogInit(With(ServiceLogConfig()));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      // Each thread fills its lines with its own letter, so text mixed in from another thread
      // breaks the run.
      for (int i = 0; i < 100; ++i) LogPrint(0, "thread %d line %d %s\n", t, i, std::string(200, 'a' + t).c_str());
    });
  for (auto& th : threads) th.join();
  std::string log = Log("NQServeLog_20261214.log");
  // One letter and 199 repeats of it make up the 200 characters; a torn or merged line cannot
  // match.
  const std::regex line_re("2026-12-14 19:02:47\\.123  thread ([0-3]) line [0-9]+ ([a-d])\\2{199}");
  std::istringstream in(log.substr(kOpen.size()));
  size_t lines = 0;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    // Skips lines that the logger writes itself; the final count makes sure that no thread line
    // was lost this way.
    if (line.find("thread") == std::string::npos) continue;
    ASSERT_TRUE(std::regex_match(line, m, line_re)) << line;
    // The letter must belong to the thread named in the same line: thread 2 writes "c".
    EXPECT_EQ(m[2].str()[0] - 'a', m[1].str()[0] - '0');
    ++lines;
  }
  EXPECT_EQ(lines, 400u);
}

}  // namespace
