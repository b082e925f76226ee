// Hidden top-level windows that exist only to receive messages from other
// threads and programs (FindWindow + PostMessage), and the system's device,
// power and session notifications, which arrive at the same window.
//
// A window is found by its exact title. On this platform the window is an
// owner-only endpoint under RunDir(); notifications are plain posts, so
// tests and tools deliver them with PostWindowMessage.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/wintypes.h"

namespace platform {

// Largest data blob a window message carries (the power-setting data of
// PBT_POWERSETTINGCHANGE, a device broadcast's interface name ...).
constexpr std::size_t kMaxWindowMsgData = 512;

// Messages a window holds before posts to it fail, as a Windows queue.
constexpr std::size_t kMaxWindowQueue = 10000;

struct WindowMsg {
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    std::vector<uint8_t> data;
};

class HiddenWindow {
public:
    // Creates the window (CreateWindow). nullptr on failure; *error
    // (optional) then holds ERROR_ALREADY_EXISTS when a live window has the
    // title, ERROR_INVALID_PARAMETER for an empty title, else a file error.
    // The new window's queue is empty: WM_CREATE is not queued (the owner
    // runs its create handling itself after Create succeeds), and the console
    // display state comes with RegisterPowerNotification (system_events.h).
    static std::unique_ptr<HiddenWindow> Create(const std::string& title, DWORD* error = nullptr);
    // Destroys the window: from now on posts to its title fail.
    ~HiddenWindow();
    HiddenWindow(const HiddenWindow&) = delete;
    HiddenWindow& operator=(const HiddenWindow&) = delete;

    const std::string& Title() const;
    // Waits up to timeoutMs for the next message: WAIT_OBJECT_0 with *msg
    // filled, WAIT_TIMEOUT, or WAIT_FAILED.
    DWORD Receive(WindowMsg* msg, DWORD timeoutMs);
    // Posts to this window itself (e.g. WM_QUIT to end the owner's loop);
    // false when its queue is full.
    bool Post(UINT message, WPARAM wParam, LPARAM lParam);
    // The same with data (a device broadcast ...); false too when data is
    // larger than kMaxWindowMsgData.
    bool Post(UINT message, WPARAM wParam, LPARAM lParam, std::vector<uint8_t> data);

    struct Impl;
    explicit HiddenWindow(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

// FindWindow(NULL, title) + PostMessage. false when no window has the title
// (*error ERROR_INVALID_WINDOW_HANDLE), when its queue stays full for a
// second (ERROR_NOT_ENOUGH_QUOTA), when the caller may not post to it
// (ERROR_ACCESS_DENIED: another account's window) or data is larger than
// kMaxWindowMsgData (ERROR_INVALID_PARAMETER).
bool PostWindowMessage(const std::string& title, UINT message, WPARAM wParam, LPARAM lParam,
                       const void* data = nullptr, std::size_t dataLen = 0,
                       DWORD* error = nullptr);

// FindWindow(NULL, title) != NULL.
bool WindowExists(const std::string& title);

// WM_DEVICECHANGE arrivals and removals carry their DEV_BROADCAST header in
// the message data (lParam is not a pointer here): the device type
// (DBT_DEVTYP_DEVICEINTERFACE ...) and, for a device interface, its name
// ("\\?\USB#VID_1A86&PID_5512#...").
std::vector<uint8_t> MakeDeviceBroadcast(DWORD deviceType, const std::string& name);
// false when data is not such a header.
bool ParseDeviceBroadcast(const std::vector<uint8_t>& data, DWORD* deviceType, std::string* name);

}  // namespace platform
