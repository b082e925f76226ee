/*
 * Drives the Y6Comm calls against the simulated device of the fixture and checks both the return
 * codes and what reached the device. Attach picks a link and creates the instance that later
 * operations use, so almost every test starts with it. The results also show in globals, such as
 * the link state, the recorded mode and the firmware version, which some tests set by hand. After
 * a detach, the link error tells what went wrong earlier.
 */
#include "device_fixture.h"
#include "test_registry.h"
#include "display/device/hwifc_types.h"

namespace {

using Link = DeviceFixture;

uint32_t DisplayIndex() {
  uint32_t v = 0;
  // 0xDEAD stands for a value that could not be read, so a missing entry cannot pass for a real
  // index.
  return TestRegReadDword("SOFTWARE\\NOVIQ\\Platform", "DisplayIndex", &v) ? v : 0xDEAD;
}

TEST_F(Link, BridgeIsChosenAndRecorded) {
  // Starts at 1 so that the 2 expected below proves that Attach wrote the value.
  TestRegWriteDword("SOFTWARE\\NOVIQ\\Platform", "DisplayIndex", 1);
  ASSERT_EQ(Y6Comm_Attach(), 0);
  EXPECT_EQ(g_Y6Comm.linkType, LINK_IIC);
  EXPECT_EQ(g_Y6Comm.attached, 1);
  EXPECT_EQ(DisplayIndex(), 2u);
  EXPECT_EQ(Y6Comm_GetLinkError(), 0u);
  std::string name;
  Y6Comm_GetLinkName(name);
  EXPECT_EQ(name, "IIC");
  MonComm* first = g_Y6CommInstance;
  EXPECT_EQ(Y6Comm_Attach(), 0) << "attached twice";
  EXPECT_EQ(g_Y6CommInstance, first);
  ASSERT_EQ(Y6Comm_Detach(), 0);
  EXPECT_EQ(Y6Comm_Detach(), -1);
  EXPECT_EQ(Y6Comm_GetLinkError(), 0u) << "bridge link type after a clean detach";
}

struct NoAdapterCase {
  bool driver;
  int count;  // -1: no Count value
  int32_t link;
  uint32_t error;
};

TEST_F(Link, NoAdapterTellsWhy) {
  Ch341UseDevice(nullptr);
  NvStandinGpu gpu;
  gpu.outputs = 1;
  // The display answers each transfer with success, so a failed attach is not due to a silent
  // display.
  gpu.i2c = [](bool, NV_I2C_INFO&) { return NVAPI_OK; };
  NvStandinSetGpus({gpu});  // a DDC-capable display: opened, never chosen
  const NoAdapterCase cases[] = {
      {false, -1, LINK_DNIERR, 0x200},
      {true, -1, LINK_DDCERR, 0x100},
      {true, 0, LINK_DDCERR, 0x100},
      {true, 2, LINK_DDCERR, 0x100},
  };
  for (const auto& c : cases) {
    // Removes the keys written by the previous case; otherwise a driver entry would carry over
    // into the next one.
    std::filesystem::remove(dir / "registry.db");
    if (c.driver) TestRegWriteDword("SYSTEM\\CurrentControlSet\\Services\\usbser", "Start", 3);
    if (c.count >= 0)
      TestRegWriteDword("SYSTEM\\CurrentControlSet\\Services\\usbser\\Enum", "Count",
                        static_cast<uint32_t>(c.count));
    EXPECT_EQ(Y6Comm_Attach(), -1);
    EXPECT_EQ(g_Y6CommInstance, nullptr);
    // The driver entry alone decides the reason: without it 0x200, with it 0x100, whatever Count
    // says or whether it exists.
    EXPECT_EQ(g_Y6Comm.linkType, c.link) << c.driver << " " << c.count;
    EXPECT_EQ(Y6Comm_GetLinkError(), c.error);
  }
  NvStandinSetGpus({});
}

TEST_F(Link, FailedSerialReadShowsAfterDetach) {
  ASSERT_EQ(Y6Comm_Attach(), 0);
  dev.SetUnplugged(true);
  uint32_t sn = 0;
  EXPECT_EQ(Y6Comm_ReadSN(&sn), -1);
  EXPECT_EQ(sn, 0xFFFFFFFFu);
  // The failure is already noted but hidden while attached. It shows after the detach, and the
  // later no-adapter call does not replace it.
  EXPECT_EQ(Y6Comm_GetLinkError(), 0u) << "attached";
  Y6Comm_Detach();
  EXPECT_EQ(Y6Comm_GetLinkError(), 0x300u);
  Y6Comm_SetNoUsbAdapter();
  EXPECT_EQ(Y6Comm_GetLinkError(), 0x300u);
}

TEST_F(Link, OperationsAreBracketedByTheHandshake) {
  ASSERT_EQ(Y6Comm_Attach(), 0);
  uint32_t fw = 0;
  ASSERT_EQ(Y6Comm_ReadFMV(&fw), 0);
  EXPECT_EQ(fw, 0x1234u);
  EXPECT_FALSE(dev.HostHeld());
  EXPECT_EQ(dev.GuardRequests(), 1);
  EXPECT_EQ(dev.GuardReleases(), 1);
  uint8_t mode = 0, display = 0;
  dev.Poke(0xF459, {0x21});
  ASSERT_EQ(Y6Comm_ReadRegStatus(&mode, &display), 0);
  EXPECT_EQ(mode, 3);
  EXPECT_EQ(display, 0x21);
  EXPECT_EQ(dev.UnguardedWrites(), 0);
  dev.SetUnplugged(true);
  // An unplugged device still gives return code 0 here. Callers have to recognise the failure by
  // the 0xFF in both bytes.
  ASSERT_EQ(Y6Comm_ReadRegStatus(&mode, &display), 0);
  EXPECT_EQ(mode, 0xFF);
  EXPECT_EQ(display, 0xFF);
}

TEST_F(Link, L07ReadRestoresTheNotedHostBit) {
  ASSERT_EQ(Y6Comm_Attach(), 0);
  // Argument 0 takes host access and 1 gives it back. The read must restore whichever was noted
  // last, not simply release.
  tq_host_access(g_Y6CommInstance, kY6Address, 0);  // held, as after a refresh
  uint8_t l07 = 0;
  ASSERT_EQ(Y6Comm_ReadL07(&l07), 0);
  EXPECT_EQ(l07, 7);
  EXPECT_TRUE(dev.HostHeld());
  tq_host_access(g_Y6CommInstance, kY6Address, 1);
  ASSERT_EQ(Y6Comm_ReadL07(&l07), 0);
  EXPECT_FALSE(dev.HostHeld());
}

TEST_F(Link, RefusedModeIsNotRecorded) {
  y6sim::Identity id;
  id.firmware = 0x1211;  // low byte 0x11: modes 1 and 3 only
  dev.Reset(id);
  // The version has to be in place before Init_default_status runs, since the feature level
  // checked next depends on it.
  g_Y6Device.firmwareVersion = 0x1211;
  Init_default_status(1);
  ASSERT_EQ(Y6Device_GetFeatureLevel(), 0xA);
  ASSERT_EQ(Y6Comm_Attach(), 0);
  ASSERT_EQ(Y6Comm_SetHWMode(1, 0), 0);
  for (int mode : {0, 2}) {
    EXPECT_EQ(Y6Comm_SetHWMode(mode, 5), -1);
    // Starts at 9 so that the 1 expected next must come from the call.
    uint32_t m = 9;
    Y6Comm_GetHWMode(&m);
    EXPECT_EQ(m, 1u);
    EXPECT_EQ(g_HwModeWord, 1u);
    EXPECT_EQ(dev.Mode(), 1);
  }
  const IwdtData v{0.0f, 6.0f, 3.0f};
  EXPECT_EQ(Y6HWRefresh(&v), 0) << "the weaving goes on in the applied mode";
  EXPECT_EQ(dev.Phase(), 3);
}

TEST_F(Link, ModesAndDepth) {
  ASSERT_EQ(Y6Comm_Attach(), 0);
  g_Y6Device.firmwareVersion = 0x1234;
  Init_default_status(1);
  ASSERT_EQ(Y6Comm_SetHWMode(0, 70), 0);
  EXPECT_EQ(dev.Mode(), 0);
  EXPECT_EQ(dev.Peek(0xF459), 6) << "depth mod 64";
  ASSERT_EQ(Y6Comm_SetHWMode(4, 0), 0);
  uint32_t m = 0;
  // Mode 4 is accepted but reads back as 1. Further down, the unknown mode 9 also returns 0 and
  // reads back as 0.
  Y6Comm_GetHWMode(&m);
  EXPECT_EQ(m, 1u);
  EXPECT_EQ(dev.Table()[5], 552);
  const IwdtData v{0.0f, 6.0f, 0.0f};
  ASSERT_EQ(Y6HWRefresh(&v), 0);
  EXPECT_EQ(dev.Mode(), 1) << "refresh keeps 0xFFF8 at 1";
  EXPECT_TRUE(dev.HostHeld()) << "host access stays held after a refresh";
  ASSERT_EQ(Y6Comm_SetHWMode(3, 0), 0);
  EXPECT_FALSE(dev.HostHeld());
  EXPECT_EQ(Y6Comm_SetHWMode(9, 0), 0);
  Y6Comm_GetHWMode(&m);
  EXPECT_EQ(m, 0u);
}

TEST_F(Link, RefreshIsRefusedInModesTheDeviceLacks) {
  ASSERT_EQ(Y6Comm_Attach(), 0);
  // Written directly, past the check in SetHWMode, so the refresh itself has to refuse. It must do
  // so before anything is sent to the device.
  g_HwModeWord = 2;
  const IwdtData v{0.0f, 6.0f, 0.0f};
  EXPECT_EQ(Y6HWRefresh(&v), -2);
  EXPECT_TRUE(dev.WritesTo(0xF4C8).empty());
}

TEST_F(Link, RefreshRoundsViewsToTheNearest) {
  ASSERT_EQ(Y6Comm_Attach(), 0);
  // Negative views are lifted by 28 before rounding, and halves go up. -1.5 becomes 26.5 and then
  // 27, while rounding first could give 26. A result of 28 wraps to 0, as for 27.6 and -0.5.
  const std::pair<float, int> cases[] = {{-1.0f, 27}, {-1.6f, 26}, {-0.5f, 0}, {-1.5f, 27},
                                         {2.5f, 3},   {27.6f, 0},  {0.4f, 0},  {-27.4f, 1}};
  for (const auto& [view, phase] : cases) {
    const IwdtData v{0.0f, 6.0f, view};
    ASSERT_EQ(Y6HWRefresh(&v), 0);
    EXPECT_EQ(dev.Phase(), phase) << view;
  }
}

}  // namespace
