/*
 * Turns device-change messages into plug and unplug calls for the supported USB adapters and
 * displays. OnDeviceChange takes the raw window parameters and OnDeviceChangeMsg a message that
 * carries its bytes; both end in Handle, which sorts by event code. Arrivals and removals go
 * through InterfaceName to OnInterface, which matches the device name against the two tables.
 * Other events just raise g_DevChangeCount and are logged.
 */
#include "display/dev_notify.h"

#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/log.h"
#include "common/text.h"
#include "core/state_store.h"
#include "display/hwifc.h"
#include "display/pending_device.h"
#include "platform/debug.h"

std::atomic<uint64_t> g_DevChangeCount{0};

namespace {

struct Adapter {
  const char* product;
  const char* vendor;
};
// Product id first, then vendor id. Both are searched for as written, so the upper-case hex digits
// matter.
const Adapter kAdapters[] = {
    {"5512", "1A86"},  // WCH CH341 in I2C mode
    {"5512", "4348"},  // the same, older vendor id
    {"FFEE", "04D8"},  // Devantech USB-ISS
};
const char* const kDisplays[] = {"QXV1125", "JWR1125"};

bool g_usbRegistered = false;
bool g_monitorRegistered = false;

// The device classes this service asks about: USB devices and monitors.
bool RegisterInterfaceNotify(bool* handle) {
  *handle = true;
  return true;
}

void DebugLine(const char* format, uint64_t a, long long b = 0) {
  char line[160];
  std::snprintf(line, sizeof line, format, static_cast<int>(a), static_cast<int>(b));
  platform::OutputDebugStringA(line);
}

// The first matching table entry ends the search, so one event is reported once. Unknown devices
// are ignored without a log line. In the USB calls a second argument of 1 means arrival and 2
// removal; displays are reported to HWIFC alone.
void OnInterface(WPARAM wParam, const std::string& name) {
  const bool arrival = wParam == DBT_DEVICEARRIVAL;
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

// The device name of an interface broadcast of at most size bytes; false when
// it is not one.
bool InterfaceName(const uint8_t* p, size_t size, std::string* name) {
  constexpr size_t kNameOffset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
  // The size check comes before the header is copied, as the name lies behind the header. The
  // copies by memcpy avoid any demand on the alignment of p.
  if (p == nullptr || size < kNameOffset) return false;
  DEV_BROADCAST_HDR hdr;
  std::memcpy(&hdr, p, sizeof hdr);
  if (hdr.dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) return false;
  // The smaller of the record's own size and the bytes at hand bounds the name, so a missing NUL
  // cannot lead past either. An odd last byte is left out.
  const size_t end = hdr.dbch_size < size ? hdr.dbch_size : size;
  std::u16string wide;
  for (size_t at = kNameOffset; at + 2 <= end; at += 2) {
    char16_t c;
    std::memcpy(&c, p + at, 2);
    if (c == 0) break;
    wide.push_back(c);
  }
  *name = Utf16ToUtf8(wide);
  return true;
}

void Handle(WPARAM wParam, const uint8_t* p, size_t size) {
  if (wParam == DBT_DEVNODES_CHANGED) {
    const uint64_t n = ++g_DevChangeCount;
    LogPrint(2, "Message : DBT_DEVNODES_CHANGED %d\n", static_cast<int>(n));
    DebugLine("Message %d: DBT_DEVNODES_CHANGED\n", n);
    return;
  }
  // These two events do not raise g_DevChangeCount. A record that is not a device interface is
  // dropped silently.
  if (wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE) {
    std::string name;
    if (InterfaceName(p, size, &name)) OnInterface(wParam, name);
    return;
  }
  const uint64_t n = ++g_DevChangeCount;
  DebugLine("Message %d: WM_DEVICECHANGE message received, value %d unhandled.\n", n,
            static_cast<long long>(wParam));
}

}  // namespace

bool RegisterDeviceNotify() {
  const bool usb = RegisterInterfaceNotify(&g_usbRegistered);
  const bool monitor = RegisterInterfaceNotify(&g_monitorRegistered);
  return usb && monitor;
}

void UnregisterDeviceNotify() {
  g_usbRegistered = false;
  g_monitorRegistered = false;
}

void OnDeviceChange(WPARAM wParam, LPARAM lParam) {
  const auto* p = reinterpret_cast<const uint8_t*>(lParam);
  size_t size = 0;
  // Events such as DBT_DEVNODES_CHANGED come without a record, and size then stays 0. Otherwise
  // lParam must point to at least a whole header, since the size is taken from there.
  if (p != nullptr) {
    DEV_BROADCAST_HDR hdr;
    std::memcpy(&hdr, p, sizeof hdr);
    // A record never exceeds what a window message carries.
    size = hdr.dbch_size < platform::kMaxWindowMsgData ? hdr.dbch_size : platform::kMaxWindowMsgData;
  }
  Handle(wParam, p, size);
}

void OnDeviceChangeMsg(const platform::WindowMsg& msg) {
  Handle(msg.wParam, msg.data.empty() ? nullptr : msg.data.data(), msg.data.size());
}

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

// 0 when both ids occur somewhere in the name, in any order; case counts here.
int DeviceNameHasVidPid(const std::string& name, const std::string& product, const std::string& vendor) {
  return name.find(product) != std::string::npos && name.find(vendor) != std::string::npos ? 0 : -1;
}

int DeviceNameHasId(const std::string& name, const std::string& id) {
  return name.find(id) != std::string::npos ? 0 : -1;
}

// Builds the record that InterfaceName reads back. The zero-filled vector supplies the closing NUL
// and leaves the class GUID zero. A name of 10 UTF-16 units takes 22 bytes after the name offset,
// and dbch_size covers the whole record.
std::vector<uint8_t> MakeDeviceInterfaceBroadcast(const std::string& name) {
  const std::u16string wide = Utf8ToUtf16(name);
  constexpr size_t kNameOffset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
  std::vector<uint8_t> out(kNameOffset + 2 * (wide.size() + 1), 0);
  DEV_BROADCAST_HDR hdr{static_cast<DWORD>(out.size()), DBT_DEVTYP_DEVICEINTERFACE, 0};
  std::memcpy(out.data(), &hdr, sizeof hdr);
  std::memcpy(out.data() + kNameOffset, wide.data(), 2 * wide.size());
  return out;
}
