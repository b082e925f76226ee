// Device-interface notifications (RegisterDeviceNotification): arrivals and
// removals of USB devices and monitors reach a hidden window as
// WM_DEVICECHANGE messages, as Windows delivers them.
//
// Here they come from udev (the "udev" netlink source): USB devices
// (subsystem usb, usb_device) and the connectors of the display cards
// (subsystem drm, a connector that becomes connected with an EDID). An
// arrival is DBT_DEVICEARRIVAL, a removal DBT_DEVICEREMOVECOMPLETE, each with
// the device broadcast (MakeDeviceBroadcast, DBT_DEVTYP_DEVICEINTERFACE) in
// the message data:
//   \\?\USB#VID_1A86&PID_5512#<instance>#{a5dcbf10-6530-11d2-901f-00c04fb951ed}
//   \\?\DISPLAY#QXV1125#<connector>#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}
// Every other change of a node of the class (bind, unbind, change, an
// interface added ...) is DBT_DEVNODES_CHANGED without data. Devices present
// at registration are not announced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/wintypes.h"

namespace platform {

class HiddenWindow;

enum class DeviceInterfaceClass { Usb, Monitor };

// The registration (HDEVNOTIFY). Destroying it unregisters: no message of it
// reaches the window afterwards. Destroy it before its window.
class DeviceNotification {
public:
    ~DeviceNotification();
    DeviceNotification(const DeviceNotification&) = delete;
    DeviceNotification& operator=(const DeviceNotification&) = delete;

    struct Impl;
    explicit DeviceNotification(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

// nullptr on failure (*error: ERROR_INVALID_PARAMETER without a window,
// ERROR_SERVICE_NOT_ACTIVE when udev cannot be reached, ...).
std::unique_ptr<DeviceNotification> RegisterDeviceInterfaceNotification(HiddenWindow* window,
                                                                         DeviceInterfaceClass cls,
                                                                         DWORD* error = nullptr);

// The monitor hardware id of an EDID ("QXV1125": the three-letter
// manufacturer id and the product code as four upper-case hex digits). false
// for a block that is short, has a bad header or checksum, or a manufacturer
// id that is no three letters.
bool MonitorIdFromEdid(const uint8_t* edid, std::size_t size, std::string* id);

// The interface names above.
std::string UsbInterfaceName(unsigned vendor, unsigned product, const std::string& instance);
std::string MonitorInterfaceName(const std::string& hardwareId, const std::string& connector);

}  // namespace platform
