/*
 * Turns device-change messages into requests for the hardware-interface thread and into plug
 * status updates. An arrival or removal is parsed from the message data, and its interface name is
 * matched first by type and then against short tables of known ids. A match goes on to the HWIFC
 * posters; other names are dropped silently. The two registrations that ask the system for these
 * messages are held in file-level pointers until they are reset.
 */
#include "display/device/dev_notify.h"

#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "common/log.h"
#include "core/state_store.h"
#include "display/device/hwifc.h"
#include "display/families/platform_families.h"
#include "platform/debug.h"

std::atomic<uint64_t> g_DevChangeCount{0};

namespace {

// Both strings must occur in the interface name. The product comes before the vendor, the same
// order as the parameters of DeviceNameHasVidPid.
struct Adapter {
  const char* product;
  const char* vendor;
};
const Adapter kAdapters[] = {
    {"5512", "1A86"},  // WCH CH341 in I2C mode
    {"5512", "4348"},  // the same, older vendor id
    {"FFEE", "04D8"},  // Devantech USB-ISS
};
const char* const kDisplays[] = {"QXV1125", "JWR1125"};

// The registrations, kept from WM_CREATE to WM_CLOSE; touched only by ThreadWinMsg.
std::unique_ptr<platform::DeviceNotification> g_usbNotify;
std::unique_ptr<platform::DeviceNotification> g_monitorNotify;

// The device classes this service asks about: USB devices and monitors.
bool RegisterInterfaceNotify(platform::DeviceInterfaceClass cls, platform::HiddenWindow* window,
                             std::unique_ptr<platform::DeviceNotification>* handle) {
  *handle = platform::RegisterDeviceInterfaceNotification(window, cls);
  return *handle != nullptr;
}

// The values are narrowed to int to match the %d in the formats; a format with a single %d ignores
// b.
void DebugLine(const char* format, uint64_t a, long long b = 0) {
  char line[160];
  std::snprintf(line, sizeof line, format, static_cast<int>(a), static_cast<int>(b));
  platform::OutputDebugStringA(line);
}

void OnInterface(WPARAM wParam, const std::string& name) {
  const bool arrival = wParam == DBT_DEVICEARRIVAL;
  // The name helpers return 0 for a match, so "== 0" means yes here and "!= 0" skips a table
  // entry.
  if (DeviceNameIsType(name, "USB") == 0) {
    for (const auto& a : kAdapters) {
      if (DeviceNameHasVidPid(name, a.product, a.vendor) != 0) continue;
      if (arrival) {
        LogPrint(2, "Y6Device USB plug in!\n");
        HWIFC_OnUsbPlugIn();
        Platform_OnDevicePlug(1, 1);
        SetPluginDeviceStatus(1, 1);
      } else {
        LogPrint(2, "Y6Device USB removed!\n");
        HWIFC_OnUsbPullOut();
        Platform_OnDevicePlug(1, 2);
        SetPluginDeviceStatus(1, 2);
      }
      return;
    }
    return;
  }
  if (DeviceNameIsType(name, "DISPLAY") == 0) {
    for (const char* id : kDisplays) {
      if (DeviceNameHasId(name, id) != 0) continue;
      if (arrival) {
        LogPrint(2, "Y6Device DISPLAY plugin!\n");
        HWIFC_OnHdmiPlugIn();
      } else {
        LogPrint(2, "Y6Device DISPLAY removed!\n");
        HWIFC_OnHdmiPullOut();
      }
      return;
    }
  }
}

void Handle(WPARAM wParam, const std::vector<uint8_t>* data) {
  if (wParam == DBT_DEVNODES_CHANGED) {
    const uint64_t n = ++g_DevChangeCount;
    LogPrint(2, "Message : DBT_DEVNODES_CHANGED %d\n", static_cast<int>(n));
    DebugLine("Message %d: DBT_DEVNODES_CHANGED\n", n);
    return;
  }
  if (wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE) {
    DWORD type = 0;
    std::string name;
    // The type and name count only after a successful parse; broadcasts that are not about a
    // device interface end here.
    if (data != nullptr && platform::ParseDeviceBroadcast(*data, &type, &name) && type == DBT_DEVTYP_DEVICEINTERFACE)
      OnInterface(wParam, name);
    return;
  }
  // Shares its counter with DBT_DEVNODES_CHANGED, so the trace numbers run on across both kinds.
  // Arrivals and removals take no number.
  const uint64_t n = ++g_DevChangeCount;
  DebugLine("Message %d: WM_DEVICECHANGE message received, value %d unhandled.\n", n,
            static_cast<long long>(wParam));
}

}  // namespace

bool RegisterDeviceNotify(platform::HiddenWindow* window) {
  // Both calls run before their results are combined, so a failed USB registration does not keep
  // the monitor one from being tried.
  const bool usb = RegisterInterfaceNotify(platform::DeviceInterfaceClass::Usb, window, &g_usbNotify);
  const bool monitor = RegisterInterfaceNotify(platform::DeviceInterfaceClass::Monitor, window, &g_monitorNotify);
  return usb && monitor;
}

bool UnregisterDeviceNotify() {
  // Read before the resets below, which empty both pointers.
  const bool both = g_usbNotify != nullptr && g_monitorNotify != nullptr;
  g_usbNotify.reset();
  g_monitorNotify.reset();
  return both;
}

void OnDeviceChange(WPARAM wParam, LPARAM) { Handle(wParam, nullptr); }

void OnDeviceChangeMsg(const platform::WindowMsg& msg) { Handle(msg.wParam, &msg.data); }

// Compares type, ignoring case, with the text after the first four characters of name, which skips
// the "\\?\" prefix of a device path: in "\\?\USB#VID_1A86" the comparison starts at "USB".
// Returns 0 for a match, -1 for a difference, -2 for a type of 20 or more characters and -3 for a
// name too short to hold it; "DISPLAY" needs at least 11 characters.
int DeviceNameIsType(const std::string& name, const std::string& type) {
  if (type.size() >= 20) return -2;
  if (name.size() < type.size() + 4) return -3;
  for (size_t i = 0; i < type.size(); ++i) {
    const char a = static_cast<char>(std::toupper(static_cast<unsigned char>(name[4 + i])));
    const char b = static_cast<char>(std::toupper(static_cast<unsigned char>(type[i])));
    if (a != b) return -1;
  }
  return 0;
}

// A case-sensitive search for both strings, in whatever order they appear.
int DeviceNameHasVidPid(const std::string& name, const std::string& product, const std::string& vendor) {
  return name.find(product) != std::string::npos && name.find(vendor) != std::string::npos ? 0 : -1;
}

int DeviceNameHasId(const std::string& name, const std::string& id) {
  return name.find(id) != std::string::npos ? 0 : -1;
}
