// The console display state that a power registration delivers, read from
// the DRM connectors of a umockdev testbed of this process: on while any
// connected and enabled connector's dpms is On, off when every such one is off.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <umockdev.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/system_events.h"
#include "platform/window.h"
#include "testsupport/temp_dir.h"

using namespace platform;

namespace {

// dpms is polled once a second (it sends no uevent): a change shows within
// that and room for a loaded sanitizer build; "nothing" is watched over more
// than one poll.
constexpr DWORD kChangeMs = 3000;
// Longer than the one second between polls, so at least one poll falls within the quiet time.
constexpr DWORD kQuietMs = 1500;

// The strings go into sysfs exactly as given, line ends included. With enabled defaulting to
// nullptr, most cases need to name three values only.
struct Connector {
    const char* name;
    const char* status;
    const char* dpms;   // nullptr: no dpms attribute
    const char* enabled = nullptr;   // nullptr: no enabled attribute
};

// Each test describes its connectors with Add(), then calls Register() and reads the state with
// Next(). The first message is the state at registration, so it has to be read before any change
// is checked.
class DisplayPowerTest : public ::testing::Test {
protected:
    void SetUp() override {
        tmp_ = std::make_unique<testsupport::TempDir>("nqdpms.");
        setenv("NOVIQ_INSTALL_DIR", tmp_->path().c_str(), 1);
        window_ = HiddenWindow::Create("display power test");
        ASSERT_TRUE(window_);
        NewBed();
    }
    void TearDown() override {
        // The registration goes first, as it posts to the window and reads the testbed that are
        // released after it.
        power_.reset();
        window_.reset();
        if (bed_) g_object_unref(bed_);
        unsetenv("NOVIQ_INSTALL_DIR");
    }
    void NewBed() {
        // The old testbed is released before the new one is made, so that two never exist side by
        // side in the process.
        if (bed_) g_object_unref(bed_);
        bed_ = umockdev_testbed_new();
        ASSERT_NE(bed_, nullptr);
        // The path belonged to the old testbed. Left in place, it would make Add() skip creating
        // card0 and use a parent that is gone.
        card_.clear();
    }
    // card0 on the first connector, as the kernel places them.
    std::string Add(const Connector& c) {
        if (card_.empty()) {
            gchar* p = umockdev_testbed_add_device(bed_, "drm", "card0", nullptr, nullptr, nullptr);
            card_ = p ? p : "";
            g_free(p);
        }
        // Two calls are needed because a nullptr ends the attribute list: a null dpms value cannot
        // simply be passed along as one of the pairs.
        gchar* p = c.dpms ? umockdev_testbed_add_device(bed_, "drm", c.name, card_.c_str(), "status", c.status,
                                                        "dpms", c.dpms, nullptr, nullptr)
                          : umockdev_testbed_add_device(bed_, "drm", c.name, card_.c_str(), "status", c.status,
                                                        nullptr, nullptr);
        std::string path = p ? p : "";
        g_free(p);
        // Written after the device is added, which spares further variants of the call above. It
        // sends no uevent, so tests add their connectors before they register.
        if (!path.empty() && c.enabled) umockdev_testbed_set_attribute(bed_, path.c_str(), "enabled", c.enabled);
        return path;
    }
    void SetDpms(const std::string& path, const char* state) {
        // No uevent follows, so a registration learns of this only at its next poll.
        umockdev_testbed_set_attribute(bed_, path.c_str(), "dpms", state);
    }
    // The data byte of the next display-state message; -1 when none came.
    int Next(DWORD timeoutMs = kChangeMs) {
        WindowMsg m;
        if (window_->Receive(&m, timeoutMs) != WAIT_OBJECT_0) return -1;
        EXPECT_EQ(m.message, WM_POWERBROADCAST);
        EXPECT_EQ(m.wParam, PBT_POWERSETTINGCHANGE);
        EXPECT_EQ(m.data.size(), 1u);
        // 0 is off and 1 is on. A message without data gives -2, so it cannot pass for a state or
        // for the -1 of a timeout.
        return m.data.empty() ? -2 : m.data[0];
    }
    void Register() {
        power_ = RegisterPowerNotification(*window_);
        ASSERT_TRUE(power_);
    }

    std::unique_ptr<testsupport::TempDir> tmp_;
    UMockdevTestbed* bed_ = nullptr;
    // Sysfs path of card0 in the current testbed, empty until the first Add().
    std::string card_;
    std::unique_ptr<HiddenWindow> window_;
    std::unique_ptr<PowerNotification> power_;
};

// Off, Standby and Suspend count as off; a missing or unknown dpms counts as on. Connectors that
// are disconnected or disabled are left out, and when none remains the display is on.
TEST_F(DisplayPowerTest, RegistrationDeliversTheStateOfTheConnectedConnectors) {
    const struct Case {
        const char* what;
        std::vector<Connector> connectors;
        int expect;
    } cases[] = {
        {"a card without connectors", {}, 1},
        {"connected, On", {{"card0-HDMI-A-1", "connected", "On"}}, 1},
        {"connected, Off", {{"card0-HDMI-A-1", "connected", "Off"}}, 0},
        {"connected, Standby", {{"card0-HDMI-A-1", "connected", "Standby"}}, 0},
        {"connected, Suspend", {{"card0-HDMI-A-1", "connected", "Suspend"}}, 0},
        {"connected, no dpms", {{"card0-HDMI-A-1", "connected", nullptr}}, 1},
        {"connected, dpms of no known state", {{"card0-HDMI-A-1", "connected", "Blinking"}}, 1},
        {"connected, Off with the kernel's line end", {{"card0-HDMI-A-1", "connected\n", "Off\n"}}, 0},
        {"Off, and a disconnected one On",
         {{"card0-HDMI-A-1", "connected", "Off"}, {"card0-DP-1", "disconnected", "On"}}, 0},
        {"one connected Off, one On", {{"card0-HDMI-A-1", "connected", "Off"}, {"card0-DP-1", "connected", "On"}}, 1},
        {"both connected off", {{"card0-HDMI-A-1", "connected", "Off"}, {"card0-DP-1", "connected", "Suspend"}}, 0},
        {"only disconnected ones, Off", {{"card0-DP-1", "disconnected", "Off"}}, 1},
        // A panel the desktop turned off keeps its dpms On.
        {"enabled Off, and a connected but disabled one On",
         {{"card0-HDMI-A-1", "connected", "Off", "enabled"}, {"card0-eDP-1", "connected", "On", "disabled"}}, 0},
        {"the same with the kernel's line end",
         {{"card0-HDMI-A-1", "connected\n", "Off\n", "enabled\n"},
          {"card0-eDP-1", "connected\n", "On\n", "disabled\n"}},
         0},
        {"only a connected but disabled one, Off", {{"card0-eDP-1", "connected", "Off", "disabled"}}, 1},
        {"enabled Off, and one On without an enabled attribute",
         {{"card0-HDMI-A-1", "connected", "Off", "enabled"}, {"card0-DP-1", "connected", "On", nullptr}}, 1},
    };
    for (const Case& c : cases) {
        // A fresh testbed for each case, or the connectors of earlier cases would count as well.
        NewBed();
        // Add() makes the card only along with a connector, so this case has to make it by hand to
        // differ from having no card at all.
        if (c.connectors.empty()) {
            gchar* p = umockdev_testbed_add_device(bed_, "drm", "card0", nullptr, nullptr, nullptr);
            ASSERT_NE(p, nullptr);
            g_free(p);
        }
        for (const Connector& k : c.connectors) ASSERT_FALSE(Add(k).empty()) << c.what;
        Register();
        EXPECT_EQ(Next(), c.expect) << c.what;
        // Ends the registration before NewBed() takes its testbed away. The window stays, so a
        // second message from one case would be read as the answer of the next.
        power_.reset();
    }
}

// The testbed is empty here, without even a card. One message says on, and later polls do not
// repeat it.
TEST_F(DisplayPowerTest, NoConnectorAtAllGivesOneOn) {
    Register();
    EXPECT_EQ(Next(), 1);
    EXPECT_EQ(Next(kQuietMs), -1);
}

TEST_F(DisplayPowerTest, DpmsChangesOfConnectedConnectorsArriveOnce) {
    const std::string hdmi = Add({"card0-HDMI-A-1", "connected", "On"});
    const std::string dp = Add({"card0-DP-1", "disconnected", "On"});
    ASSERT_FALSE(hdmi.empty());
    ASSERT_FALSE(dp.empty());
    Register();
    ASSERT_EQ(Next(), 1);
    SetDpms(hdmi, "Off");
    EXPECT_EQ(Next(), 0) << "the disconnected one does not keep the display on";
    // Nothing changes while the state stays: not its own dpms written again,
    // not the disconnected connector's.
    SetDpms(hdmi, "Standby");
    // Going off and on again shows that even a change to On does not count on a disconnected
    // connector.
    SetDpms(dp, "Off");
    SetDpms(dp, "On");
    EXPECT_EQ(Next(kQuietMs), -1);
    SetDpms(hdmi, "On");
    EXPECT_EQ(Next(), 1);
}

// Walks through the pairs: On and Off is still on, Suspend and Off is off, Suspend and On is on
// again. A message comes only when the combined state changes.
TEST_F(DisplayPowerTest, TwoConnectedConnectorsAreOffOnlyBothOff) {
    const std::string hdmi = Add({"card0-HDMI-A-1", "connected", "On"});
    const std::string dp = Add({"card0-DP-1", "connected", "On"});
    Register();
    ASSERT_EQ(Next(), 1);
    SetDpms(dp, "Off");
    EXPECT_EQ(Next(kQuietMs), -1) << "one is still on";
    SetDpms(hdmi, "Suspend");
    EXPECT_EQ(Next(), 0);
    SetDpms(dp, "On");
    EXPECT_EQ(Next(), 1);
}

TEST_F(DisplayPowerTest, ConnectingAndDisconnectingCount) {
    // The connector's uevent is what tells; its dpms stays Off throughout.
    const std::string hdmi = Add({"card0-HDMI-A-1", "connected", "Off"});
    // Its On does not count while it is disconnected, so the first state is 0 from the HDMI
    // connector alone.
    const std::string dp = Add({"card0-DP-1", "disconnected", "On"});
    Register();
    ASSERT_EQ(Next(), 0);
    umockdev_testbed_set_attribute(bed_, dp.c_str(), "status", "connected");
    umockdev_testbed_uevent(bed_, dp.c_str(), "change");
    EXPECT_EQ(Next(), 1);
    // With this connector gone only the HDMI one is left, which is Off, so the state falls back to
    // 0.
    umockdev_testbed_uevent(bed_, dp.c_str(), "remove");
    umockdev_testbed_remove_device(bed_, dp.c_str());
    EXPECT_EQ(Next(), 0);
    umockdev_testbed_set_attribute(bed_, hdmi.c_str(), "status", "disconnected");
    umockdev_testbed_uevent(bed_, hdmi.c_str(), "change");
    EXPECT_EQ(Next(), 1) << "no connected connector: on";
}

TEST_F(DisplayPowerTest, NothingAfterTheHandleIsDestroyed) {
    const std::string hdmi = Add({"card0-HDMI-A-1", "connected", "On"});
    Register();
    // Takes the first state out of the queue, so that the wait at the end can only see later
    // messages.
    ASSERT_EQ(Next(), 1);
    power_.reset();
    SetDpms(hdmi, "Off");
    // The dpms change would be found by a poll and this event by the uevent listener, so both ways
    // are shown to be silent.
    umockdev_testbed_uevent(bed_, hdmi.c_str(), "change");
    EXPECT_EQ(Next(kQuietMs), -1);
}

}  // namespace
