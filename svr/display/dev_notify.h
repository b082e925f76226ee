// Plug and removal of the Y6 controller's USB adapter and of the system's 3D
// displays, from the device notifications that reach the hidden window.
// Runs on the hidden window's thread; the device is reached only through the
// hardware-interface thread's posters.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/window.h"
#include "platform/wintypes.h"

#ifndef _WIN32
// The device broadcast records as Windows lays them out (names in UTF-16).
struct DEV_BROADCAST_HDR {
  DWORD dbch_size;
  DWORD dbch_devicetype;
  DWORD dbch_reserved;
};
struct DEV_BROADCAST_DEVICEINTERFACE_W {
  DWORD dbcc_size;
  DWORD dbcc_devicetype;
  DWORD dbcc_reserved;
  uint8_t dbcc_classguid[16];
  char16_t dbcc_name[1];
};
#endif

extern std::atomic<uint64_t> g_DevChangeCount;

bool RegisterDeviceNotify();
void UnregisterDeviceNotify();
// lParam: the address of the broadcast record, as Windows passes it.
void OnDeviceChange(WPARAM wParam, LPARAM lParam);
// The same for a window message whose data holds the broadcast record; a
// record that does not fit its data is dropped.
void OnDeviceChangeMsg(const platform::WindowMsg& msg);

int DeviceNameIsType(const std::string& name, const std::string& type);
int DeviceNameHasVidPid(const std::string& name, const std::string& product, const std::string& vendor);
int DeviceNameHasId(const std::string& name, const std::string& id);

// A device-interface broadcast for name (UTF-8), as the system sends it.
std::vector<uint8_t> MakeDeviceInterfaceBroadcast(const std::string& name);
