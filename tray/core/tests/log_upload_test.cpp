/*
 * Checks which logs are uploaded, how often and under which key, as a 32-bit debug word sets it
 * for four programs. Each byte of the word gives one program a mode; the dialog turns it into one
 * of the timers 6 to 9, and a tick uploads that program's log and may delete it afterwards. The
 * fixture replaces the upload call and the clock, so that file names and results are fixed. It
 * also makes the test folder the working directory, because the log paths are relative.
 */
#include "tray/log_upload.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/log.h"
#include "common/registry.h"
#include "tray/main_dlg.h"
#include "tray/messages.h"
#include "tray/storage_calls.h"
#include "tray/texts.h"
#include "tray/tray_registry.h"
#include "tray_test_util.h"

namespace {

using traytest::Eventually;
using traytest::FakeHost;
using traytest::FakeService;
using namespace tray;

uint16_t ClosedPort() { return platform::TcpListener::Listen(0, 1)->Port(); }

// Modes 5 to 7 repeat the periods of 2 to 4 and add the deletion; the 30 seconds of mode 1 have no
// deleting counterpart. Mode 0 means no upload.
TEST(LogUpload, EachModeHasItsPeriodAndOnlyFiveToSevenDeleteTheLog) {
  struct Case {
    unsigned mode, period;
    bool deletes;
  };
  const Case cases[] = {{0, 0, false},        {1, 30000, false},   {2, 60000, false},  {3, 3600000, false},
                        {4, 86400000, false}, {5, 60000, true},    {6, 3600000, true}, {7, 86400000, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(UploadPeriodMs(c.mode), c.period) << c.mode;
    EXPECT_EQ(UploadDeletesLog(c.mode), c.deletes) << c.mode;
  }
}

// The daemon's name carries the year, the service's the full day, the other two the month. Month
// and day are padded to two digits, so 3 becomes 03.
TEST(LogUpload, FileNamesFollowEachProgramsLogPeriod) {
  platform::LocalTime t;
  t.year = 2026;
  t.month = 3;
  t.day = 7;
  EXPECT_EQ(UploadLogFileName(LogUpload::Daemon, t), "NQDaemonLog_2026.log");
  EXPECT_EQ(UploadLogFileName(LogUpload::Service, t), "NQServeLog_20260307.log");
  EXPECT_EQ(UploadLogFileName(LogUpload::Tray, t), "NOVIQTrayLog_202603.log");
  EXPECT_EQ(UploadLogFileName(LogUpload::EyeTrack, t), "NQEyeTrackLog_202603.log");
}

// The serial number is written as eight lower-case hex digits, so 0x14 becomes 00000014. 0 and
// 0xFFFFFFFF count as no serial number: the UUID, or "Invalid UUID" if it is empty, takes its
// place and is followed by ffffffff.
TEST(LogUpload, KeysNameTheDeviceByItsSerialNumberElseByItsUuid) {
  struct Case {
    uint32_t sn;
    const char* uuid;
    const char* key;
  };
  const Case cases[] = {
      {0x14, "4C4C4544-0042", "P9/00000014/f.log"},
      {0xABCDEF01, "", "P9/abcdef01/f.log"},
      {0, "4C4C4544-0042", "P9/4C4C4544-0042/ffffffff/f.log"},
      {0, "", "P9/Invalid UUID/ffffffff/f.log"},
      {0xFFFFFFFF, "", "P9/Invalid UUID/ffffffff/f.log"},
  };
  for (const Case& c : cases) EXPECT_EQ(UploadLogKey("P9", c.sn, c.uuid, "f.log"), c.key) << c.sn;
}

class DebugWordTest : public traytest::TrayTest {
 protected:
  void SetUp() override {
    TrayTest::SetUp();
    oldCwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    Make({ClosedPort(), ClosedPort(), ClosedPort()});
    // The replacement is reached through Storage() and points to this fixture. ResetStorage in
    // TearDown has to take it out before the fixture is gone.
    Storage().upload = [this](const std::string& local, const std::string& key) {
      uploads.emplace_back(local, key);
      return uploadResult;
    };
  }
  void TearDown() override {
    ResetStorage();
    dlg.reset();
    client.reset();
    // The working directory belongs to the whole process. It is put back before the base class
    // cleans up, because Windows does not delete a folder that is still the current one.
    std::filesystem::current_path(oldCwd_);
    TrayTest::TearDown();
  }
  void Make(std::array<uint16_t, 3> ports) {
    // The old dialog was built on the client that is replaced below, so it has to go first.
    dlg.reset();
    ClientEnv env;
    env.ports = ports;
    env.post = [this](unsigned m) { host.PostToMain(m); };
    env.activeSession = [] { return DWORD{1}; };
    env.isService = [](const platform::TcpConnection&) { return true; };
    client = std::make_unique<TrayTcpClient>(env);
    dlg = std::make_unique<CVantSVRtrayDlg>(host, *client, kLangEnglish);
    dlg->localTime = [] {
      platform::LocalTime t;
      t.year = 2026;
      t.month = 12;
      t.day = 17;
      return t;
    };
  }
  void SetProduct(const char* product) {
    trayreg::RegWriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ\\Version", "Product", product,
                            static_cast<DWORD>(strlen(product)));
  }
  // Picks out the four upload timers, so that other timers of the dialog do not disturb the
  // comparison.
  std::map<unsigned, unsigned> UploadTimers() const {
    std::map<unsigned, unsigned> t;
    for (auto [id, ms] : host.timers)
      if (id >= 6 && id <= 9) t[id] = ms;
    return t;
  }

  std::filesystem::path oldCwd_;
  FakeHost host;
  std::unique_ptr<TrayTcpClient> client;
  std::unique_ptr<CVantSVRtrayDlg> dlg;
  std::vector<std::pair<std::string, std::string>> uploads;
  int uploadResult = 0;
};

// The mode sits in bits 4 to 6 of a byte; the top bit is no part of it. 0xD0 therefore gives 5,
// 0xF0 gives 7 and 0x97 gives 1. From the lowest byte up the timers are 6, 7, 9 and 8, so the last
// two are not in the order of the bytes.
TEST_F(DebugWordTest, EachByteSetsItsProgramsTimer) {
  // Bytes: starter mode 1, service mode 5, tray mode 3, bridge mode 7.
  dlg->ApplyDebugConfig(0xF030D010);
  const std::map<unsigned, unsigned> all = {{6, 30000}, {7, 60000}, {9, 3600000}, {8, 86400000}};
  EXPECT_EQ(UploadTimers(), all);
  EXPECT_EQ(dlg->uploadModes, (std::array<unsigned, 4>{1, 5, 3, 7}));
  // The same word again restarts them with the same periods.
  host.timerLog.clear();
  dlg->ApplyDebugConfig(0xF030D010);
  EXPECT_EQ(UploadTimers(), all);
  // All four timers are set anew even though no period has changed.
  EXPECT_EQ(host.timerLog.size(), 4u);
  // Byte 2 0x97 alone: the tray's log every 30 s, the other three stop.
  dlg->ApplyDebugConfig(0x00970000);
  EXPECT_EQ(UploadTimers(), (std::map<unsigned, unsigned>{{9, 30000}}));
}

TEST_F(DebugWordTest, TimerTicksUploadTheirProgramsLogUnderTheDeviceKey) {
  SetProduct("NQP1");
  // Mode 1 in each byte, which uploads without deleting.
  dlg->ApplyDebugConfig(0x10101010);
  for (unsigned timer : {6u, 7u, 8u, 9u}) dlg->OnTimer(timer);
  // No device status yet: SN 0 and no UUID.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"log/NQDaemonLog_2026.log", "NQP1/Invalid UUID/ffffffff/NQDaemonLog_2026.log"},
      {"log/NQServeLog_20261217.log", "NQP1/Invalid UUID/ffffffff/NQServeLog_20261217.log"},
      {"log/NQEyeTrackLog_202612.log", "NQP1/Invalid UUID/ffffffff/NQEyeTrackLog_202612.log"},
      {"log/NOVIQTrayLog_202612.log", "NQP1/Invalid UUID/ffffffff/NOVIQTrayLog_202612.log"},
  };
  EXPECT_EQ(uploads, expected);
}

TEST_F(DebugWordTest, WithoutAProductNothingIsUploaded) {
  dlg->OnTimer(9);
  EXPECT_TRUE(uploads.empty());
}

TEST_F(DebugWordTest, ModesFiveToSevenDeleteTheLogOnlyAfterASuccessfulUpload) {
  SetProduct("NQP1");
  const fs::path log = dir_ / "log" / "NOVIQTrayLog_202612.log";
  struct Case {
    uint32_t word;
    int result;
    bool kept;
  };
  // The shift binds tighter than the bitwise or: 0x50 << 16 joined with 0x00900000 is 0x00D00000,
  // mode 5 for the tray. With 0x10 the word stays 0x00900000, which is mode 1 and keeps the log.
  const Case cases[] = {{0x00900000 | 0x50 << 16, 0, false},
                        {0x00900000 | 0x50 << 16, -1, true},
                        {0x00900000 | 0x10 << 16, 0, true}};
  for (const Case& c : cases) {
    WriteFile(log, "line\n");
    uploadResult = c.result;
    dlg->ApplyDebugConfig(c.word);
    dlg->OnTimer(9);
    EXPECT_EQ(fs::exists(log), c.kept) << std::hex << c.word << " " << c.result;
  }
}

TEST_F(DebugWordTest, DownloadedWordDrivesTimersServiceAndTrayLevel) {
  FakeService service;
  Make({service.port(), ClosedPort(), ClosedPort()});
  dlg->OnTimer(2);
  ASSERT_TRUE(Eventually([&] { return client->GetConnectState() == kStateAcknowledged; }));
  // The log level is shared by the whole process, so it is noted here and put back at the end.
  const uint32_t level = static_cast<uint32_t>(LogGetLevel());
  dlg->getDebugWord = [](uint32_t, uint32_t& word) {
    word = 0x00970000;
    return 0;
  };
  host.PostToMain(WM_NQ_DEBUGCFG_READY);
  host.Pump(*dlg);
  EXPECT_EQ(UploadTimers(), (std::map<unsigned, unsigned>{{9, 30000}}));
  EXPECT_EQ(host.timers[10], 3600000u);
  Json::Value sent;
  ASSERT_TRUE(service.Take(NQS_MSG_LOG_DEBUG_SETTING, &sent));
  // The service receives the whole word, not just the byte that concerns it.
  EXPECT_EQ(sent[NQS_KEY_LOG_DEBUG_SETTING].asUInt(), 0x00970000u);
  EXPECT_EQ(LogGetLevel(), 3);  // bits 16-18 are 7, modulo 4

  // The word withdrawn: every upload stops, the hourly fetch goes on.
  dlg->getDebugWord = [](uint32_t, uint32_t& word) {
    word = 0;
    return -1;
  };
  // Removed by hand, so that finding the timer again below proves that it was set anew.
  host.timers.erase(10);
  host.PostToMain(WM_NQ_DEBUGCFG_READY);
  host.Pump(*dlg);
  EXPECT_TRUE(UploadTimers().empty());
  EXPECT_EQ(host.timers[10], 3600000u);
  LogSetLevel(static_cast<int>(level), 3);
}

TEST_F(DebugWordTest, ADebugToolsWordReachesTheTimersOnTheUiThread) {
  // The posted message carries no value; the dialog picks the word up from the client. The highest
  // byte 0x20 gives mode 2, hence 60000 ms on timer 8.
  client->debugWord = 0x20000000;  // bridge byte: mode 2
  host.PostToMain(WM_NQ_DEBUG_WORD);
  host.Pump(*dlg);
  EXPECT_EQ(UploadTimers(), (std::map<unsigned, unsigned>{{8, 60000}}));
}

}  // namespace
