#include "display/pending_device.h"


// Replaced by the monitor preset selection: nothing published yet.
int GetRegistryPreset3DParams() { return 0; }
