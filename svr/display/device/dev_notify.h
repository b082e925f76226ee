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

#include "platform/devnotify.h"
#include "platform/window.h"
#include "platform/wintypes.h"


extern std::atomic<uint64_t> g_DevChangeCount;

// Registers the window for USB and monitor notifications: true when both
// registrations succeeded (a class that registered works either way).
bool RegisterDeviceNotify(platform::HiddenWindow* window);
// Ends both registrations; they must end before the window goes. true when
// both had been registered.
bool UnregisterDeviceNotify();
// One WM_DEVICECHANGE. The broadcast of an arrival or removal travels in the
// message's data (platform::MakeDeviceBroadcast); data that is not such a
// broadcast is ignored.
void OnDeviceChangeMsg(const platform::WindowMsg& msg);
// The same without data: only the events that carry no broadcast.
void OnDeviceChange(WPARAM wParam, LPARAM lParam);

int DeviceNameIsType(const std::string& name, const std::string& type);
int DeviceNameHasVidPid(const std::string& name, const std::string& product, const std::string& vendor);
int DeviceNameHasId(const std::string& name, const std::string& id);
