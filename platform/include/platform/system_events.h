// The system's power and session notifications for a hidden window
// (RegisterSuspendResumeNotification, WTSRegisterSessionNotification). They
// arrive at the window as the messages Windows sends. Suspend, resume and
// sessions come from logind on the system bus: without a system bus, or
// without logind on it, none of them arrives. The console display state comes
// from the DRM connectors through udev.
#pragma once

#include <memory>

#include "platform/window.h"
#include "platform/wintypes.h"

namespace platform {

// While it lives, the system's suspend and resume arrive at the window as
// WM_POWERBROADCAST with PBT_APMSUSPEND and PBT_APMRESUMEAUTOMATIC, and the
// console display state (GUID_CONSOLE_DISPLAY_STATE) as WM_POWERBROADCAST /
// PBT_POWERSETTINGCHANGE with data {1} on or {0} off: once at registration
// and again on each change. The display is on while any connected and
// enabled DRM connector's dpms is On, off when every such one is Off, Standby
// or Suspend; with no such connector, or a dpms that cannot be read, it is
// on (an "enabled" that cannot be read counts as enabled). Connectors are
// read at registration, on each drm uevent and once a second (neither dpms
// nor enabled sends a uevent); without udev the "on" at registration is
// all that arrives. Nothing here reports the dimmed state (2). Release it
// before the window goes: once the destructor returns, nothing more is posted.
class PowerNotification {
public:
    ~PowerNotification();
    PowerNotification(const PowerNotification&) = delete;
    PowerNotification& operator=(const PowerNotification&) = delete;

    struct Impl;
    explicit PowerNotification(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

// nullptr only when no watch can be made (no thread); a handle is returned
// also where there is no bus and no udev, and then only the display's "on"
// at registration arrives.
std::unique_ptr<PowerNotification> RegisterPowerNotification(const HiddenWindow& window);

// WTSRegisterSessionNotification(window, NOTIFY_FOR_ALL_SESSIONS): session
// changes arrive at the window as WM_WTSSESSION_CHANGE, wParam the WTS_ event,
// lParam the session id (as ActiveConsoleSessionId gives it): a new session
// WTS_SESSION_LOGON, an ended one WTS_SESSION_LOGOFF, the console (seat0)
// going from session A to B WTS_CONSOLE_DISCONNECT for A and
// WTS_CONSOLE_CONNECT for B, a session locked or unlocked WTS_SESSION_LOCK or
// WTS_SESSION_UNLOCK. Only a graphical session of a user (as for
// ActiveConsoleSessionId) has events: an ssh or text login or a greeter has
// none of its own, and seat0 on such a session is the console with none. false
// when there is no logind to watch (or the window is registered already).
bool RegisterSessionNotification(const HiddenWindow& window);
// WTSUnRegisterSessionNotification: once it returns, nothing more is posted.
void UnregisterSessionNotification(const HiddenWindow& window);

}  // namespace platform
