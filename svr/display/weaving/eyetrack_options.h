// The older eye-tracking options kept under SOFTWARE\NOVIQ\OLD.
#pragma once

#include <cstdint>

struct EyetrackOptions {
    double faceWidthCoefficient;
    double thresholdSpeed;
    double thresholdVariance;
    int32_t checkEnable;
    int32_t tobiiCameraX;
    int32_t tobiiCameraY;
    double tobiiSlant;
    double tobiiPitchA;
    double tobiiPitchN;
    double tobiiPeriodA;
    double tobiiPeriodB;
    double tobiiOffset;
    // The "tobiioptionnew" group: loaded and held, read by nothing.
    double newPeriodTan;
    double newSlant;
    double newPitch;
    double newFaceWidth;
    double newKpf;
    double newCenterView;
    int32_t screenWidthState;  // 0 start, 1 waiting for the width, 2 received
    int32_t screenWidth;
};

constexpr int32_t SCREEN_WIDTH_WAITING = 1;
constexpr int32_t SCREEN_WIDTH_RECEIVED = 2;

extern EyetrackOptions g_EtOptions;  // guarded by g_csEtOptions

void ResetEyetrackOptions();
// Fills g_EtOptions from the registry, group by group, built-in values for a
// group that cannot be read whole.
void LoadEyetrackOptions();
// Write their group back; 0, or -1 when the key or any value could not be written.
int SaveEyetrackOption();
int SaveTobiiOption();
