// Placeholders until the weave-set module, which owns these records, replaces
// them; delete this file when it lands.
#include "core/shared_resets.h"

void ResetPreset3DParams() {}
void ResetWeaveResult() {}
void ResetEyetrackOptions() {}
void ResetFaceData() {}
