// Resets of records that the weaving and options modules own; ResetSharedState
// calls them at start-up, each under its own lock.
#pragma once

void ResetPreset3DParams();
void ResetWeaveResult();
void ResetEyetrackOptions();
void ResetFaceData();
