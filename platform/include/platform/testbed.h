// A simulated device tree for simulators: udevbed runs a program under a udev
// testbed (umockdev) and lets simulators plug devices into it and pull them
// out over a control socket, whose path it gives its child in NOVIQ_UDEVBED.
// The programs under it see the devices only through udev.
//
// Control protocol, one connection per device, lines of text:
//   "usb VVVV PPPP SERIAL"        a USB device (vendor, product in hex)
//   "drm CONNECTOR EDIDFILE"      a connected display connector with its EDID,
//                                 "enabled", its dpms "On"
//   "dpms On|Off|Standby|Suspend" sets the connection's connector's dpms (as
//                                 the kernel does, without a uevent)
//   "enabled enabled|disabled"    sets the connection's connector's enabled,
//                                 as a desktop's mode set does (no uevent)
//   "remove"                      pulls the connection's device out
// each answered "ok" or "error <text>". A connection that closes pulls its
// device out too, so a simulator that is killed unplugs what it plugged in.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/wintypes.h"

namespace platform {

constexpr const char* kDeviceTestbedEnv = "NOVIQ_UDEVBED";

// True when this process runs under udevbed.
bool DeviceTestbedAvailable();

// A device plugged into the testbed. Destroying it pulls it out and waits
// until the testbed has sent the removal.
class TestbedDevice {
public:
    // nullptr when there is no testbed or it refused (*error holds its text).
    static std::unique_ptr<TestbedDevice> AddUsb(unsigned vendor, unsigned product, const std::string& serial,
                                                 std::string* error = nullptr);
    static std::unique_ptr<TestbedDevice> AddConnector(const std::string& connector,
                                                       const std::filesystem::path& edidFile,
                                                       std::string* error = nullptr);
    // A connector's display power: "On", "Off", "Standby" or "Suspend".
    // false when the testbed refused (*error holds its text).
    bool SetDpms(const std::string& state, std::string* error = nullptr);
    // Whether the desktop uses the connector (false: "disabled", as a closed
    // laptop lid leaves it). false when the testbed refused.
    bool SetEnabled(bool enabled, std::string* error = nullptr);
    ~TestbedDevice();
    TestbedDevice(const TestbedDevice&) = delete;
    TestbedDevice& operator=(const TestbedDevice&) = delete;

    struct Impl;
    explicit TestbedDevice(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

// udevbed itself (library noviq_platform_testbed): makes the testbed, starts
// command (program and arguments) under it, serves the control socket until
// the command ends and removes the testbed. SIGTERM and SIGINT are passed on
// to the command. The calling program, whose arguments must be the command,
// first starts itself again under umockdev's preload library (after a
// sanitizer runtime already preloaded; ASan is told not to insist on coming
// first), which the command inherits. The command's exit code (128 + signal when a signal ended
// it); 127 with *error when the testbed or the command could not be started.
int RunUnderDeviceTestbed(const std::vector<std::string>& command, std::string* error);

// Calls onSignal on a thread of its own each time SIGUSR1 arrives (a
// simulator's unplug/replug toggle). Call before starting other threads.
bool WatchUserSignal(void (*onSignal)());

}  // namespace platform
