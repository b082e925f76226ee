// The Oberix stand-in over the simulated camera: loading, entries, and the
// extension-unit command protocol the service drives.
#include "oberix/oberix.h"

#include <gtest/gtest.h>

#include "camsim/camsim.h"

namespace {

// Loads the library over a camera with known contents and fetches the two register entries. The
// helpers wrap the protocol: set an address, issue a command with a sequence number, then poll the
// done register until it shows that number.
class Oberix : public ::testing::Test {
 protected:
  void SetUp() override {
    camera.SetContents("EID", "FID", {1, 2, 3});
    OberixUseCamera(&camera);
    module = OberixLoadLibrary("Oberix.dll");
    ASSERT_NE(module, nullptr);
    setReg = reinterpret_cast<OberixSetReg>(OberixGetProcAddress(module, "SetReg"));
    getReg = reinterpret_cast<OberixGetReg>(OberixGetProcAddress(module, "GetReg"));
    ASSERT_NE(setReg, nullptr);
    ASSERT_NE(getReg, nullptr);
  }
  void TearDown() override {
    OberixFreeLibrary(module);
    OberixUseCamera(nullptr);
    // These settings are global to the process, so they are put back for the next test.
    OberixSetInstalled(true);
    OberixSetMissingEntry("");
  }
  uint8_t Get(int reg) {
    // A start value other than 0 keeps an unwritten result from passing as a real zero.
    uint8_t v = 0xAA;
    EXPECT_EQ(getReg(reg, &v), 0);
    return v;
  }
  void Command(uint8_t cmd, uint8_t seq) {
    setReg(camsim::kRegCommand, cmd);
    setReg(camsim::kRegSequence, seq);
  }
  void Address(uint16_t a) {
    setReg(camsim::kRegAddressLow, a & 0xFF);
    setReg(camsim::kRegAddressHigh, a >> 8);
  }

  camsim::Camera camera;
  void* module = nullptr;
  OberixSetReg setReg = nullptr;
  OberixGetReg getReg = nullptr;
};

TEST_F(Oberix, LoadsByNameOnlyWhenInstalledAndLacksWhatItIsToldToLack) {
  EXPECT_EQ(OberixLoadLibrary("Other.dll"), nullptr);
  auto init = reinterpret_cast<OberixCamInit>(OberixGetProcAddress(module, "Cam_Init"));
  ASSERT_NE(init, nullptr);
  EXPECT_EQ(init(), 0);
  camera.SetPlugged(false);
  EXPECT_NE(init(), 0);
  OberixSetMissingEntry("Cam_Init");
  EXPECT_EQ(OberixGetProcAddress(module, "Cam_Init"), nullptr);
  EXPECT_EQ(OberixGetProcAddress(module, "Nothing"), nullptr);
  OberixSetInstalled(false);
  EXPECT_EQ(OberixLoadLibrary("Oberix.dll"), nullptr);
  // The one module is SetUp's; the two refused loads were not counted.
  EXPECT_EQ(OberixLoadedModules(), 1);
}

TEST_F(Oberix, ReadCommandsCompleteOnlyWithAccessOpen) {
  Address(camsim::kSizeAddress);
  Command(camsim::kCmdRead, 1);
  EXPECT_EQ(Get(camsim::kRegDone), 0) << "access closed: the read never completes";
  Command(camsim::kCmdOpen, 2);
  EXPECT_EQ(Get(camsim::kRegDone), 2);
  Command(camsim::kCmdRead, 3);
  EXPECT_EQ(Get(camsim::kRegDone), 3);
  EXPECT_EQ(Get(camsim::kRegData), 3) << "size low byte";
  // The image is 1, 2, 3, so the byte at index 2 is 3.
  Address(camsim::kImageAddress + 2);
  Command(camsim::kCmdRead, 4);
  EXPECT_EQ(Get(camsim::kRegData), 3);
  // Gives 0x800, the first address past the end.
  Address(0x7FF + 1);
  Command(camsim::kCmdRead, 5);
  EXPECT_EQ(Get(camsim::kRegData), 0xFF) << "beyond the EEPROM";
  // Only the read at image index 2 counts here.
  EXPECT_EQ(camera.ReadsBetween(camsim::kImageAddress, 0x800), 1);
}

TEST_F(Oberix, ACommandCanTakeSeveralPolls) {
  Command(camsim::kCmdOpen, 1);
  // With three polls needed, the first two still show the earlier sequence number 1 and the third
  // shows 2.
  camera.SetCompletionPolls(3);
  Address(camsim::kSumAddress);
  Command(camsim::kCmdRead, 2);
  EXPECT_EQ(Get(camsim::kRegDone), 1);
  EXPECT_EQ(Get(camsim::kRegDone), 1);
  EXPECT_EQ(Get(camsim::kRegDone), 2);
  EXPECT_EQ(Get(camsim::kRegData), 6) << "sum of 1, 2, 3";
  // With -1 the command never completes, so the done register stays at 2 however often it is
  // polled.
  camera.SetCompletionPolls(-1);
  Command(camsim::kCmdRead, 3);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(Get(camsim::kRegDone), 2);
}

}  // namespace
