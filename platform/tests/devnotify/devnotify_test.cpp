// Device notifications from udev, through a umockdev testbed of this process
// (the program runs with umockdev's preload library): devices added to and
// removed from the testbed reach a hidden window as WM_DEVICECHANGE.
#include "platform/devnotify.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <umockdev.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/window.h"
#include "testsupport/temp_dir.h"

using namespace platform;

namespace {

const char kUsbGuid[] = "{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
const char kMonitorGuid[] = "{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}";

// A base EDID block: header, manufacturer id (big-endian, 5 bits a letter),
// product code (little-endian) and the checksum that makes the bytes sum to 0.
std::vector<uint8_t> Edid(const char maker[4], uint16_t product) {
    // Bytes not set below stay 0, which the bad blocks made from this one rely on.
    std::vector<uint8_t> e(128, 0);
    const uint8_t header[8] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    std::copy(header, header + 8, e.begin());
    // A is 1 and Z is 26, so only capital letters fit. "QXV" is 17, 24, 22: 17 << 10 | 24 << 5 |
    // 22 = 0x4716, stored as 0x47 and then 0x16.
    const unsigned id = (maker[0] - 'A' + 1) << 10 | (maker[1] - 'A' + 1) << 5 | (maker[2] - 'A' + 1);
    e[8] = static_cast<uint8_t>(id >> 8);
    e[9] = static_cast<uint8_t>(id);
    e[10] = static_cast<uint8_t>(product);
    e[11] = static_cast<uint8_t>(product >> 8);
    e[18] = 1;
    e[19] = 4;
    unsigned sum = 0;
    for (int i = 0; i < 127; ++i) sum += e[i];
    // For "QXV" and 0x1125 the first 127 bytes sum to 1682, which is 146 modulo 256, so the
    // checksum is 110 (0x6E).
    e[127] = static_cast<uint8_t>((256 - sum % 256) % 256);
    return e;
}

// Gives each test its own install folder, testbed and hidden window. A test calls Register() first
// and then changes devices, so what it reads from the window are the events of its own changes.
class DevNotifyTest : public ::testing::Test {
protected:
    void SetUp() override {
        tmp_ = std::make_unique<testsupport::TempDir>("nqdevn.");
        setenv("NOVIQ_INSTALL_DIR", tmp_->path().c_str(), 1);
        bed_ = umockdev_testbed_new();
        ASSERT_NE(bed_, nullptr);
        window_ = HiddenWindow::Create("devnotify test");
        ASSERT_TRUE(window_);
    }
    // The registrations end before the window they post to and the testbed they watch. This also
    // runs after a failed ASSERT in SetUp, hence the check of bed_.
    void TearDown() override {
        usb_.reset();
        monitor_.reset();
        window_.reset();
        if (bed_) g_object_unref(bed_);
        unsetenv("NOVIQ_INSTALL_DIR");
    }
    void Register() {
        DWORD error = 1;
        usb_ = RegisterDeviceInterfaceNotification(window_.get(), DeviceInterfaceClass::Usb, &error);
        ASSERT_TRUE(usb_) << error;
        monitor_ = RegisterDeviceInterfaceNotification(window_.get(), DeviceInterfaceClass::Monitor, &error);
        ASSERT_TRUE(monitor_) << error;
    }
    // Returns the device's sysfs path, or an empty string when the testbed did not add it. Adding
    // sends the "add" uevent itself, so no separate call is needed for an arrival.
    std::string AddUsb(const char* name, const char* vid, const char* pid, const char* serial) {
        const std::string product = std::string(vid) + "/" + pid + "/100";
        // The variable arguments are two lists of name and value pairs, each ended by a nullptr:
        // first the sysfs attributes, then the uevent properties.
        gchar* p = umockdev_testbed_add_device(bed_, "usb", name, nullptr, "idVendor", vid, "idProduct", pid, "serial",
                                               serial, nullptr, "DEVTYPE", "usb_device", "PRODUCT", product.c_str(),
                                               nullptr);
        std::string path = p ? p : "";
        g_free(p);
        return path;
    }
    void Remove(const std::string& path) {
        // The event is sent while the device is still in the testbed; after remove_device there
        // would be nothing left at this path to send it for.
        umockdev_testbed_uevent(bed_, path.c_str(), "remove");
        umockdev_testbed_remove_device(bed_, path.c_str());
    }
    // The next WM_DEVICECHANGE: its event and the interface name (empty
    // without a broadcast).
    bool Next(WPARAM* event, std::string* name, DWORD timeoutMs = 5000) {
        WindowMsg m;
        // False means that no message came in time. A message of the wrong kind still returns
        // true, with the test marked as failed.
        if (window_->Receive(&m, timeoutMs) != WAIT_OBJECT_0) return false;
        EXPECT_EQ(m.message, WM_DEVICECHANGE);
        *event = m.wParam;
        // Cleared first, so that a message without a broadcast does not show the name of the one
        // before it.
        name->clear();
        if (!m.data.empty()) {
            DWORD type = 0;
            EXPECT_TRUE(ParseDeviceBroadcast(m.data, &type, name));
            EXPECT_EQ(type, DBT_DEVTYP_DEVICEINTERFACE);
        }
        return true;
    }
    // The next arrival or removal, skipping node changes.
    bool NextInterface(WPARAM* event, std::string* name) {
        // The bound keeps an endless run of node changes from hanging the test: after 20 of them
        // the result is false, as it is when one wait runs out.
        for (int i = 0; i < 20; ++i) {
            if (!Next(event, name)) return false;
            if (*event != DBT_DEVNODES_CHANGED) return true;
        }
        return false;
    }

    std::unique_ptr<testsupport::TempDir> tmp_;
    UMockdevTestbed* bed_ = nullptr;
    std::unique_ptr<HiddenWindow> window_;
    // Each object holds its registration: destroying it stops the messages. Declared after
    // window_, so they would also be destroyed before it.
    std::unique_ptr<DeviceNotification> usb_, monitor_;
};

// Each adapter is added, has its name checked, and is removed again before the next. The ids are
// expected in capitals and padded to four digits: "46d" becomes 046D.
TEST_F(DevNotifyTest, UsbAdaptersArriveAndGoWithTheirIds) {
    Register();
    struct Case {
        const char* vid;
        const char* pid;
        const char* serial;
        const char* ids;
    } cases[] = {
        {"1a86", "5512", "Y6A1", "VID_1A86&PID_5512"},   // the CH341 adapter
        {"46d", "c52b", "FOREIGN7", "VID_046D&PID_C52B"},  // anything else passes as it is
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string expect = std::string("\\\\?\\USB#") + c.ids + "#" + c.serial + "#" + kUsbGuid;
        // Counting n up gives each device its own name, 1-1 and then 1-2.
        const std::string path = AddUsb(("1-" + std::to_string(++n)).c_str(), c.vid, c.pid, c.serial);
        ASSERT_FALSE(path.empty());
        WPARAM event = 0;
        std::string name;
        ASSERT_TRUE(NextInterface(&event, &name)) << c.ids;
        EXPECT_EQ(event, DBT_DEVICEARRIVAL);
        EXPECT_EQ(name, expect);
        // A removed device's sysfs files are gone by the time its event is
        // read: the removal still carries the name its arrival had.
        gchar* sys = umockdev_testbed_get_sys_dir(bed_);
        // The leading "/sys/" is cut off because joining an absolute path with / would discard the
        // testbed's folder on the left.
        const std::filesystem::path serial = std::filesystem::path(sys) / path.substr(std::strlen("/sys/")) / "serial";
        g_free(sys);
        std::error_code ec;
        std::filesystem::remove(serial, ec);
        ASSERT_FALSE(ec) << ec.message();
        Remove(path);
        ASSERT_TRUE(NextInterface(&event, &name)) << c.ids;
        EXPECT_EQ(event, DBT_DEVICEREMOVECOMPLETE);
        EXPECT_EQ(name, expect);
    }
}

// Uses Next() for the node changes, since NextInterface() would skip the very messages this test
// looks for.
TEST_F(DevNotifyTest, OtherNodeChangesAreDevNodesChanged) {
    Register();
    const std::string dev = AddUsb("1-1", "1a86", "5512", "S");
    WPARAM event = 0;
    std::string name;
    // The arrival has to be taken out of the queue first, or the checks below would read it
    // instead of the bind.
    ASSERT_TRUE(NextInterface(&event, &name));
    ASSERT_EQ(event, DBT_DEVICEARRIVAL);
    // A bind of the device and an interface of it.
    umockdev_testbed_uevent(bed_, dev.c_str(), "bind");
    ASSERT_TRUE(Next(&event, &name));
    EXPECT_EQ(event, DBT_DEVNODES_CHANGED);
    EXPECT_TRUE(name.empty());
    // The nullptr after the parent path ends an empty attribute list, which makes DEVTYPE a
    // property. Being a usb_interface, it must not be reported as an arrival of its own.
    gchar* intf = umockdev_testbed_add_device(bed_, "usb", "1-1:1.0", dev.c_str(), nullptr, "DEVTYPE",
                                              "usb_interface", nullptr);
    ASSERT_NE(intf, nullptr);
    g_free(intf);
    ASSERT_TRUE(Next(&event, &name));
    EXPECT_EQ(event, DBT_DEVNODES_CHANGED);
    EXPECT_TRUE(name.empty());
}

TEST_F(DevNotifyTest, ConnectedMonitorArrivesByItsHardwareId) {
    Register();
    const std::vector<uint8_t> edid = Edid("QXV", 0x1125);
    // Starts disconnected and without an EDID, so adding it gives no monitor arrival.
    gchar* p = umockdev_testbed_add_device(bed_, "drm", "card0-HDMI-A-1", nullptr, "status", "disconnected", nullptr,
                                           nullptr);
    ASSERT_NE(p, nullptr);
    const std::string path = p;
    g_free(p);
    // Setting attributes sends no event. The EDID and the status must both be in place before the
    // "change" uevent, which is when they get read.
    umockdev_testbed_set_attribute_binary(bed_, path.c_str(), "edid", const_cast<guint8*>(edid.data()), static_cast<gint>(edid.size()));
    umockdev_testbed_set_attribute(bed_, path.c_str(), "status", "connected");
    umockdev_testbed_uevent(bed_, path.c_str(), "change");
    // The middle part comes from the EDID, maker letters and then the product in hex; the last
    // part before the GUID is the connector's name.
    const std::string expect = std::string("\\\\?\\DISPLAY#QXV1125#card0-HDMI-A-1#") + kMonitorGuid;
    WPARAM event = 0;
    std::string name;
    ASSERT_TRUE(NextInterface(&event, &name));
    EXPECT_EQ(event, DBT_DEVICEARRIVAL);
    EXPECT_EQ(name, expect);
    // Disconnecting is the removal, and so is the connector going.
    umockdev_testbed_set_attribute(bed_, path.c_str(), "status", "disconnected");
    umockdev_testbed_uevent(bed_, path.c_str(), "change");
    ASSERT_TRUE(NextInterface(&event, &name));
    EXPECT_EQ(event, DBT_DEVICEREMOVECOMPLETE);
    EXPECT_EQ(name, expect);
    // Connected again, so that the removal below happens to a connector that still has its
    // monitor.
    umockdev_testbed_set_attribute(bed_, path.c_str(), "status", "connected");
    umockdev_testbed_uevent(bed_, path.c_str(), "change");
    ASSERT_TRUE(NextInterface(&event, &name));
    EXPECT_EQ(event, DBT_DEVICEARRIVAL);
    Remove(path);
    ASSERT_TRUE(NextInterface(&event, &name));
    EXPECT_EQ(event, DBT_DEVICEREMOVECOMPLETE);
    EXPECT_EQ(name, expect);
}

TEST_F(DevNotifyTest, NothingAfterUnregistering) {
    Register();
    usb_.reset();
    monitor_.reset();
    const std::string path = AddUsb("1-1", "1a86", "5512", "S");
    ASSERT_FALSE(path.empty());
    Remove(path);
    WindowMsg m;
    // Any message at all fails this, node changes included, because the window is read directly
    // and not through NextInterface().
    EXPECT_EQ(window_->Receive(&m, 300), WAIT_TIMEOUT);
}

TEST(MonitorIdFromEdid, ReadsGoodBlocksAndRejectsBadOnes) {
    std::string id;
    std::vector<uint8_t> e = Edid("JWR", 0x1125);
    ASSERT_TRUE(MonitorIdFromEdid(e.data(), e.size(), &id));
    EXPECT_EQ(id, "JWR1125");
    // A and Z are the ends of the letter range, and 0x0A0F shows that the product keeps its
    // leading zero and is written in capitals.
    e = Edid("ABZ", 0x0a0f);
    ASSERT_TRUE(MonitorIdFromEdid(e.data(), e.size(), &id));
    EXPECT_EQ(id, "ABZ0A0F");

    std::vector<uint8_t> shortBlock = Edid("QXV", 0x1125);
    // One byte short of a base block: only the size tells that it is bad.
    shortBlock.resize(127);
    std::vector<uint8_t> badHeader = Edid("QXV", 0x1125);
    badHeader[7] = 1;
    badHeader[127] = static_cast<uint8_t>(badHeader[127] - 1);   // sum still 0
    std::vector<uint8_t> badSum = Edid("QXV", 0x1125);
    // Header and letters stay good, but the sum is now off by 16.
    badSum[20] ^= 0x10;
    std::vector<uint8_t> noLetter = Edid("QXV", 0x1125);
    noLetter[9] &= 0xE0;   // third letter 0
    // Byte 9 was 0x16 and is now 0, so adding 0x16 here keeps the sum at 0 and leaves the missing
    // letter as the only defect.
    noLetter[127] = static_cast<uint8_t>(noLetter[127] + 0x16);
    for (const auto* bad : {&shortBlock, &badHeader, &badSum, &noLetter}) {
        // A refused block must leave the caller's string as it was.
        id = "kept";
        EXPECT_FALSE(MonitorIdFromEdid(bad->data(), bad->size(), &id));
        EXPECT_EQ(id, "kept");
    }
    EXPECT_FALSE(MonitorIdFromEdid(nullptr, 128, &id));
}

}  // namespace
