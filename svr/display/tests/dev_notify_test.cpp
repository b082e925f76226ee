/*
 * Feeds device-change messages to the handler and checks what they leave behind: plug bits in the
 * status words, queued statistics actions, the adapter's link type and a change counter. Deliver
 * builds a device-interface broadcast from a name and passes it through OnDeviceChangeMsg, while
 * the counter test calls OnDeviceChange directly. These results are global state, so the table
 * test clears the words and actions before each arrival, and the counter test measures from a
 * starting value.
 */
#include "device_fixture.h"
#include "display/device/dev_notify.h"

namespace {

using Plug = DeviceFixture;

// Appended to the DISPLAY and HID names too, which shows that the start of the name decides the
// kind of device, not this suffix.
const char* const kGuidUsb = "#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";

void Deliver(WPARAM event, const std::string& name) {
  platform::WindowMsg msg;
  msg.message = WM_DEVICECHANGE;
  msg.wParam = event;
  msg.data = platform::MakeDeviceBroadcast(DBT_DEVTYP_DEVICEINTERFACE, name);
  OnDeviceChangeMsg(msg);
}

// Keeps two bits of the word: 0x4 is set by the adapter's arrival and 0x8 by its removal.
uint32_t UsbPlugBits() { return GetStatusWords().word[SW_PLUGIN_DEVICE_STATUS] & 0xC; }

TEST(DeviceName, TypeAndIds) {
  // The type is compared without regard to case, unlike the ids below.
  EXPECT_EQ(DeviceNameIsType("\\\\?\\usb#VID_1A86", "USB"), 0);
  EXPECT_EQ(DeviceNameIsType("\\\\?\\HID#VID_1A86", "USB"), -1);
  // A name that ends inside the type gets its own result, distinct from a plain mismatch (-1).
  EXPECT_EQ(DeviceNameIsType("\\\\?\\US", "USB"), -3);
  EXPECT_EQ(DeviceNameIsType("\\\\?\\USB#", std::string(20, 'U')), -2);
  // The product id comes before the vendor id in the arguments, the reverse of their order in the
  // name.
  EXPECT_EQ(DeviceNameHasVidPid("USB#VID_1A86&PID_5512", "5512", "1A86"), 0);
  EXPECT_EQ(DeviceNameHasVidPid("USB#VID_1a86&PID_5512", "5512", "1A86"), -1) << "case-sensitive";
  EXPECT_EQ(DeviceNameHasId("DISPLAY#QXV1125#", "QXV1125"), 0);
}

struct PlugCase {
  const char* name;
  const char* action;  // statistics action queued, or null for none
  const char* value;
  uint32_t usbBits;    // plug-state bits of the USB adapter afterwards
};

TEST_F(Plug, ArrivalsAndRemovalsByTable) {
  const PlugCase arrivals[] = {
      {"\\\\?\\USB#VID_1A86&PID_5512#5&2a6f8e4&0&2", "USBIIC", "PLUGIN", 0x4},
      {"\\\\?\\USB#VID_4348&PID_5512#1", "USBIIC", "PLUGIN", 0x4},
      {"\\\\?\\USB#VID_04D8&PID_FFEE#00", "USBIIC", "PLUGIN", 0x4},
      {"\\\\?\\USB#VID_1A86&PID_7523#1", nullptr, nullptr, 0},
      {"\\\\?\\DISPLAY#QXV1125#4&1", "HDMI", "PLUGIN", 0},
      {"\\\\?\\DISPLAY#JWR1125#4&1", "HDMI", "PLUGIN", 0},
      {"\\\\?\\DISPLAY#DEL4099#4&1", nullptr, nullptr, 0},
      {"\\\\?\\HID#VID_1A86&PID_5512", nullptr, nullptr, 0},
  };
  for (const auto& c : arrivals) {
    ResetStatusWords();
    RemoveStatActions(-1);
    Deliver(DBT_DEVICEARRIVAL, std::string(c.name) + kGuidUsb);
    const auto actions = GetStatActions();
    if (c.action == nullptr) {
      EXPECT_TRUE(actions.empty()) << c.name;
    } else {
      // Asserted because the lines below index the first action, which an empty list does not
      // have.
      ASSERT_EQ(actions.size(), 1u) << c.name;
      EXPECT_EQ(actions[0].ACTION, c.action);
      EXPECT_EQ(actions[0].VALUE, c.value);
    }
    EXPECT_EQ(UsbPlugBits(), c.usbBits) << c.name;
  }
  RemoveStatActions(-1);
  // Set to a working link first, so that the change to LINK_DDCERR can only come from the removal.
  g_Y6Comm.linkType = LINK_IIC;
  Deliver(DBT_DEVICEREMOVECOMPLETE, std::string("\\\\?\\USB#VID_04D8&PID_FFEE#00") + kGuidUsb);
  // The last arrival row left both bits clear, so 0x8 stems from this removal alone.
  EXPECT_EQ(UsbPlugBits(), 0x8u);
  EXPECT_EQ(g_Y6Comm.linkType, LINK_DDCERR) << "the link knows the adapter is gone";
  EXPECT_EQ(CountActions("USBIIC", "PULLOUT"), 1);
  Deliver(DBT_DEVICEREMOVECOMPLETE, "\\\\?\\DISPLAY#QXV1125#4&1");
  EXPECT_EQ(CountActions("HDMI", "PULLOUT"), 1);
}

TEST_F(Plug, NodeChangesAndUnhandledEventsAreCounted) {
  // The counter is not reset, so only differences from this value are meaningful.
  const uint64_t base = g_DevChangeCount;
  OnDeviceChange(DBT_DEVNODES_CHANGED, 0);
  OnDeviceChange(DBT_DEVNODES_CHANGED, 0);
  EXPECT_EQ(g_DevChangeCount, base + 2);
  OnDeviceChange(DBT_DEVICEQUERYREMOVE, 0);
  EXPECT_EQ(g_DevChangeCount, base + 3);
  // An arrival is an event with handling of its own, so it is not counted even when it carries no
  // data.
  OnDeviceChange(DBT_DEVICEARRIVAL, 0);
  EXPECT_EQ(g_DevChangeCount, base + 3);
}

TEST_F(Plug, OtherBroadcastsAreIgnored) {
  platform::WindowMsg msg;
  msg.message = WM_DEVICECHANGE;
  msg.wParam = DBT_DEVICEARRIVAL;
  msg.data = {5, 0};  // too short to be a broadcast
  OnDeviceChangeMsg(msg);
  // The name is one that queues a PLUGIN action in the table above; only the volume type makes it
  // ignored.
  msg.data = platform::MakeDeviceBroadcast(DBT_DEVTYP_VOLUME, std::string("\\\\?\\USB#VID_1A86&PID_5512#1") + kGuidUsb);
  OnDeviceChangeMsg(msg);
  msg.data.clear();
  OnDeviceChangeMsg(msg);
  OnDeviceChange(DBT_DEVICEARRIVAL, 0);
  EXPECT_TRUE(GetStatActions().empty());
}

}  // namespace
