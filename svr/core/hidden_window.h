// The service's hidden window: system notifications (device, power, session) and
// the starter's stop message arrive here and go to the components that act on them.
#pragma once

#include "platform/window.h"
#include "platform/wintypes.h"

// Thread routine: creates the window and runs its message loop; 0 when it ends.
int ThreadWinMsg();

// The window procedure. Returns -1 for the stop message, else 0.
LRESULT MainWinMsg(platform::HiddenWindow* window, const platform::WindowMsg& msg);

// Power notifications of the window: suspend and resume, and the console
// display state (at registration and on each change).
bool RegisterPowerNotify(platform::HiddenWindow* window);
void UnregisterPowerNotify();

int OnSessionChange(WPARAM event, LPARAM sessionId);
