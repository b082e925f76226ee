// The real NOVIQTray with the real NOVIQService and an object storage on
// 127.0.0.1: a debug tool's word through the service makes the tray upload its
// own log to the storage under the device's key, 30 s after the word.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "common/registry.h"
#include "harness.h"
#include "platform/clock.h"
#include "testsupport/object_storage.h"

namespace {

using namespace systest;

TEST(TrayLogUpload, ADebugWordMakesTheTrayUploadItsLogUnderTheDeviceKey) {
  testsupport::ObjectStorage storage;
  ASSERT_TRUE(storage.Start());
  Installation inst;
  fs::create_directories(inst.Dir() / "run");
  std::ofstream(inst.Dir() / "run" / "console_session") << "0";
  fs::create_directories(inst.Dir() / "config");
  std::ofstream(inst.Dir() / "config" / "oss.ini") << "[OSS]\nendpoint=" << storage.Endpoint() << "\n";
  RegWriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ\\Version", "Product", "NQP1", 4);
  RegWriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ\\Log", "NOVIQTRAY", "1", 1);
  RegWriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ\\Log", "LOGLEVEL", "3", 1);
  unsetenv("DISPLAY");
  ASSERT_TRUE(inst.StartService());
  inst.AddProgram("NOVIQTray");
  ASSERT_TRUE(inst.Start("NOVIQTray"));
  ASSERT_TRUE(inst.WaitForLog("TCP connected ok.", After(kStepMs)));

  // A debug tool: the tray's byte 0x93 (apply, upload mode 1, level 3).
  std::unique_ptr<Client> tool = Client::Connect(inst.WaitServicePort(kStepMs));
  ASSERT_TRUE(tool);
  ASSERT_EQ(tool->Register(CLIENT_TYPE_DEBUG_TOOL), 0);
  Json::Value word = NqsNewMessage(NQS_MSG_LOG_DEBUG_SETTING, CLIENT_TYPE_DEBUG_TOOL);
  word[NQS_KEY_LOG_DEBUG_SETTING] = 0x00930000u;
  ASSERT_TRUE(tool->Send(word));
  ASSERT_TRUE(inst.WaitForLog("Debug Config[0x00930000]!", kStepMs));

  const platform::LocalTime now = platform::LocalTimeNow();
  char name[40];
  std::snprintf(name, sizeof name, "NOVIQTrayLog_%04d%02d.log", now.year, now.month);
  ASSERT_TRUE(inst.WaitForLog("Upload Tray log!", After(30000)));
  // Under NQP1/<serial number>/<file>, or NQP1/<UUID>/ffffffff/<file> while
  // the device reports none.
  fs::path uploaded;
  for (const auto& entry : fs::recursive_directory_iterator(storage.root() / "NQP1")) {
    if (entry.path().filename() == name) uploaded = fs::relative(entry.path(), storage.root());
  }
  ASSERT_FALSE(uploaded.empty()) << storage.AccessLog();
  std::vector<std::string> parts;
  for (const fs::path& p : uploaded) parts.push_back(p.string());
  if (parts.size() == 4) {
    EXPECT_EQ(parts[2], "ffffffff");
  } else {
    ASSERT_EQ(parts.size(), 3u) << uploaded;
    EXPECT_EQ(parts[1].size(), 8u);
    EXPECT_NE(parts[1], "ffffffff");
  }
  EXPECT_NE(ReadFile(storage.root() / uploaded).find("NOVIQTray v1.2.8.0 is starting ..."), std::string::npos);
  // Mode 1 keeps the local file.
  EXPECT_TRUE(fs::exists(inst.Dir() / "log" / name));
}

}  // namespace
