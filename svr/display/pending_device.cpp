#include "display/pending_device.h"


// Replaced by the platform-family control: nothing to do.
int Platform_OnDevicePlug(int, int) { return 0; }
