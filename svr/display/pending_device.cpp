#include "display/pending_device.h"

// Replaced by the broadcast thread's mode-reply poster: the reply is not sent.
int PostModeReply(const SwitchModeRecord*) { return 0; }

// Replaced by the platform-family control: nothing to do.
int Platform_OnDevicePlug(int, int) { return 0; }
