// The real NOVIQTray and NOVIQService with an object storage on 127.0.0.1 that
// holds the product's enciphered sysconfig.ini: the tray downloads it and the
// features it names reach the service; with the storage stopped the copy on
// disk is used; on a display (the Xvfb run) its 3DShow 1 turns the hotkey on.
// With the simulated controller ready, the issue.ini for its serial number
// places, keeps and removes files in the installation folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "common/registry.h"
#include "harness.h"
#include "testsupport/object_storage.h"
#include "testsupport/temp_dir.h"

// After gtest: X11's macros (None, Bool ...) clash with its names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using namespace systest;

constexpr DWORD WAIT_MS = 20000;
constexpr const char* kKey = "K7x2qv9LmN4pR8sT1wY6zA3bC5dE0fGh";
constexpr const char* kIv = "iv16charsforTray";

std::string Encipher(const std::string& plain) {
  const std::size_t n = AesEncryptedSize(plain.size());
  std::vector<unsigned char> data(n);
  if (AesEncrypt(plain.c_str(), kKey, kIv, data.data(), data.size()) != 1) return {};
  std::vector<char> text(Base64EncodedSize(n));
  return Base64Encode(data.data(), n, text.data(), text.size()) > 0 ? std::string(text.data()) : std::string();
}

constexpr const char* kSysconfig =
    "[FUNCLIST]\nFUNC=BroadCast,3DShow,STATISTICS\n"
    "[BroadCast]\nPRODUCE_NAME=P7;VALUE=2\n"
    "[3DShow]\nPRODUCE_NAME=P7;VALUE=1\n"
    "[STATISTICS]\nPRODUCE_NAME=P7;VALUE=1\n";

class TrayConfigSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    // Console session 0: the service leaves the tray to the test.
    fs::create_directories(inst.Dir() / "run");
    std::ofstream(inst.Dir() / "run" / "console_session") << "0";
    for (const char* name : {"NQSERVER", "NOVIQTRAY"}) {
      RegWriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ\\Log", name, "1", 1);
    }
    RegWriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ\\Log", "LOGLEVEL", "3", 1);
    RegWriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ\\Version", "Product", "P7", 2);
    std::ofstream(inst.Dir() / "config" / "noviq_keys.ini")
        << "[AES]\nconfig_key=" << kKey << "\nconfig_iv=" << kIv << "\n";
    ASSERT_TRUE(storage.Start());
    std::ofstream(inst.Dir() / "config" / "oss.ini") << "[OSS]\nendpoint=" << storage.Endpoint() << "\n";
    if (const char* d = std::getenv("DISPLAY")) display_ = d;
    unsetenv("DISPLAY");
  }
  void TearDown() override {
    if (!display_.empty()) setenv("DISPLAY", display_.c_str(), 1);
  }
  void StartBoth() {
    ASSERT_TRUE(inst.StartService());
    inst.AddProgram("NOVIQTray");
    ASSERT_TRUE(inst.Start("NOVIQTray"));
  }

  // The simulated controller (serial number 0x0A0B0C0D) on the CH341 link.
  void StartSim() {
    inst.AddProgram("y6sim");
    ASSERT_TRUE(inst.Start("y6sim", {"--fixture",
                                     (fs::path(NOVIQ_SOURCE_DIR) / "sim/y6/fixtures/y6_default.ini").string()}));
    for (int i = 0; i < 1000 && !fs::exists(inst.Dir() / "run" / "y6sim.port"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(inst.Dir() / "run" / "y6sim.port"));
  }

  Installation inst;
  testsupport::ObjectStorage storage;
  std::string display_;
};

TEST_F(TrayConfigSystem, TheDownloadedSysconfigSetsTheFeaturesOfTheService) {
  storage.Put("NOVIQ_UPD/P7/sysconfig.ini", Encipher(kSysconfig));
  StartBoth();
  EXPECT_TRUE(inst.WaitForLog("Received broadcast mode=2, stat=1, 3dshow= 1", WAIT_MS));
  EXPECT_TRUE(inst.WaitForLog("User cfg setting:(1-2-1).", WAIT_MS));
  EXPECT_TRUE(fs::exists(inst.Dir() / "config" / "sysconfig.ini"));
}

TEST_F(TrayConfigSystem, WithTheStorageStoppedTheCopyOnDiskIsUsed) {
  std::ofstream(inst.Dir() / "config" / "sysconfig.ini") << Encipher(kSysconfig);
  storage.Stop();
  StartBoth();
  EXPECT_TRUE(inst.WaitForLog("Sysconfig file downloaded error code:ClientError:200006", WAIT_MS));
  EXPECT_TRUE(inst.WaitForLog("Received broadcast mode=2, stat=1, 3dshow= 1", WAIT_MS));
}

TEST_F(TrayConfigSystem, ThreeDShowTurnsTheHotkeyOnAndAPressSwitchesTheDisplay) {
  if (display_.empty()) GTEST_SKIP() << "runs under Xvfb";
  setenv("DISPLAY", display_.c_str(), 1);
  storage.Put("NOVIQ_UPD/P7/sysconfig.ini", Encipher(kSysconfig));
  StartBoth();
  ASSERT_TRUE(inst.WaitForLog("Save Hotkey:", WAIT_MS));
  Display* d = XOpenDisplay(display_.c_str());
  ASSERT_NE(d, nullptr);
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Control_L), True, 0);
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_d), True, 0);
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_d), False, 0);
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Control_L), False, 0);
  XFlush(d);
  // The press is recorded and the status words asked for; on their answer the
  // tray sends the 3D mode, eye tracking and the 3D film.
  for (int n : {111, 85, 27, 29}) {
    EXPECT_TRUE(inst.WaitForLog("Receive msg [" + std::to_string(n) + "] from client 7", WAIT_MS)) << n;
  }
  XCloseDisplay(d);
}

// Contents and their MD5 digests, worked out with md5sum.
constexpr const char* kTop = "placed in the installation folder";
constexpr const char* kTopMd5 = "E8336BA8A4EB0ADC6852404957EF1BBF";
constexpr const char* kExtra = "placed in extra";
constexpr const char* kExtraMd5 = "92e3c909598ca15b22990a62c4f100d2";
constexpr const char* kDriver = "the right driver";
constexpr const char* kDriverMd5 = "50a7318facce08b053cd5f868d9ec702";
constexpr const char* kWrongDriver = "a driver gone wrong";

TEST_F(TrayConfigSystem, TheIssueFilePlacesKeepsAndRemovesFilesForTheDevice) {
  // A file beside the installation folder that a "/.." folder would reach.
  testsupport::TempDir outside("noviq-outside-");
  std::ofstream(outside.path() / "victim.dat") << "keep";
  const std::string files =
      "FILENAME=/victim.dat;PATH=/../" + outside.path().filename().string() + ";MD5=" + kExtraMd5 + "\n" +
      "FILENAME=/top.dat;PATH=/;MD5=" + kTopMd5 + "\n" +
      "FILENAME=/extra/b.dat;PATH=/extra;MD5=" + kExtraMd5 + "\n" +
      "FILENAME=/drv/c.sys;PATH=/drv;MD5=" + kDriverMd5 + "\n";
  const std::string head = "[FUNCLIST]\nFUNC=ISSUEFILES\n[ISSUEFILES]\nPRODUCE_NAME=P7;ENABLE=1\n";
  storage.Put("NOVIQ_UPD/P7/issue.ini", Encipher(head + files));
  storage.Put("NOVIQ_UPD/P7/victim.dat", kExtra);
  storage.Put("NOVIQ_UPD/P7/top.dat", kTop);
  storage.Put("NOVIQ_UPD/P7/extra/b.dat", kExtra);
  storage.Put("NOVIQ_UPD/P7/drv/c.sys", kWrongDriver);

  // The device is read at the service's ready check; a tray that connects
  // after it gets the serial number in answer to its 13.
  StartSim();
  ASSERT_TRUE(inst.StartService());
  ASSERT_TRUE(inst.WaitForLog("Y6Device ready FMV=1234 SN=0A0B0C0D ready=1", kReadyWaitMs)) << inst.ReadLogs();
  inst.AddProgram("noviq_systest_tray_hand", "NOVIQTray");
  ASSERT_TRUE(inst.Start("NOVIQTray"));
  // The fetch of the acknowledged connection runs before the answer is in;
  // the one of timer 11, 15 s after the request, has the device's number.
  ASSERT_TRUE(inst.WaitForLog("Y6Device Status = 0x", WAIT_MS));
  EXPECT_TRUE(inst.WaitForLog(",SN[A0B0C0D]", WAIT_MS));
  EXPECT_TRUE(inst.WaitForLog("Issue file received invalid SN[0].", WAIT_MS));
  ASSERT_TRUE(inst.WaitForLog("./drv/c.sys has MD5 [1E633F1031DBF91E9DBEA611D24988AD], not [" +
                                  std::string(kDriverMd5) + "]: removed.",
                              After(15000) + WAIT_MS))
      << inst.ReadLogs();
  EXPECT_EQ(ReadFile(inst.Dir() / "top.dat"), kTop);
  EXPECT_EQ(ReadFile(inst.Dir() / "extra" / "b.dat"), kExtra);
  EXPECT_FALSE(fs::exists(inst.Dir() / "drv" / "c.sys"));
  EXPECT_TRUE(inst.WaitForLog("Issue file [/../" + outside.path().filename().string() +
                                  "] [victim.dat] leaves the installation folder, refused.",
                              WAIT_MS));

  // The next pass: the present files are kept, the removed one is fetched
  // again and now matches.
  storage.Put("NOVIQ_UPD/P7/drv/c.sys", kDriver);
  std::ofstream(inst.Dir() / "hourly.request").put('\n');
  ASSERT_TRUE(WaitForFileText(inst.Dir() / "drv" / "c.sys", kDriver, WAIT_MS)) << inst.ReadLogs();
  EXPECT_EQ(storage.Gets("NOVIQ_UPD/P7/drv/c.sys", 2), 2);
  EXPECT_EQ(storage.Gets("NOVIQ_UPD/P7/issue.ini", 2), 2);
  EXPECT_EQ(storage.Gets("NOVIQ_UPD/P7/top.dat", 1), 1);
  EXPECT_EQ(storage.Gets("NOVIQ_UPD/P7/extra/b.dat", 1), 1);

  // A range holding the device's serial number with ENABLE 0 removes the
  // files, and their folders once empty, although the product keeps them.
  storage.Put("NOVIQ_UPD/P7/issue.ini", Encipher(head + "SNQ=0A0B0000..0A0BFFFF;ENABLE=0\n" + files));
  std::ofstream(inst.Dir() / "hourly.request").put('\n');
  ASSERT_TRUE(inst.WaitForLog("delete file:./drv/c.sys", WAIT_MS)) << inst.ReadLogs();
  for (const char* gone : {"top.dat", "extra", "drv"}) EXPECT_FALSE(fs::exists(inst.Dir() / gone)) << gone;
  EXPECT_EQ(storage.Gets("NOVIQ_UPD/P7/victim.dat", 0), 0);
  EXPECT_EQ(ReadFile(outside.path() / "victim.dat"), "keep");
}

}  // namespace
