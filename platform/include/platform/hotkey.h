// A system-wide hotkey (RegisterHotKey / WM_HOTKEY). Linked only by the tray.
// Here a key grab on the X display of the session (DISPLAY), taken with and
// without NumLock and CapsLock so that those do not hide the key.
#pragma once

#include <functional>
#include <memory>

#include "platform/wintypes.h"

namespace platform {

// RegisterHotKey modifiers.
constexpr unsigned kHotkeyAlt = 0x1;
constexpr unsigned kHotkeyControl = 0x2;
constexpr unsigned kHotkeyShift = 0x4;
constexpr unsigned kHotkeyWin = 0x8;

class GlobalHotkey {
public:
    // Registers modifiers + virtual key (a Windows virtual-key code); onPress
    // runs on a thread of the hotkey for each press. nullptr when there is no
    // display (*error ERROR_INVALID_WINDOW_HANDLE), the key has no place on
    // the keyboard (ERROR_INVALID_PARAMETER) or another program holds it
    // (ERROR_HOTKEY_ALREADY_REGISTERED).
    static std::unique_ptr<GlobalHotkey> Register(unsigned modifiers, unsigned virtualKey,
                                                  std::function<void()> onPress, DWORD* error = nullptr);
    // Unregisters.
    ~GlobalHotkey();
    GlobalHotkey(const GlobalHotkey&) = delete;
    GlobalHotkey& operator=(const GlobalHotkey&) = delete;

    struct Impl;
    explicit GlobalHotkey(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
