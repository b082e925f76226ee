// The real NOVIQTray and NOVIQService with an object storage on 127.0.0.1 that
// holds the product's enciphered sysconfig.ini: the tray downloads it and the
// features it names reach the service; with the storage stopped the copy on
// disk is used; on a display (the Xvfb run) its 3DShow 1 turns the hotkey on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/registry.h"
#include "harness.h"
#include "testsupport/object_storage.h"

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

}  // namespace
