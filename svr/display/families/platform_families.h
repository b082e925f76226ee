// Display platform families and eye-tracking module families, chosen by index.
#pragma once

#include <cstdint>

enum PlatformIdx : int32_t {
  PLATFORM_NORLUND = 0,
  PLATFORM_MORLEN = 1,
  PLATFORM_BELCOR27 = 2,
  PLATFORM_Y6DUALCAMERA = 3,
  PLATFORM_FERROW = 4,
  PLATFORM_TALVANEUDP = 5,
  PLATFORM_SWITCHABLE27 = 6,
};
constexpr int PLATFORM_NUM = 7;

enum EyeTrackIdx : int32_t {
  EYETRACK_OPENCV = 0,
  EYETRACK_TOBII = 1,
  EYETRACK_DUALCAMERA = 2,
  EYETRACK_DUALCAMERA_MEDICAL = 3,
  EYETRACK_TALVANEUDP = 4,
  EYETRACK_OPALIS = 5,
};
constexpr int EYETRACK_NUM = 6;

// The names the service reports in its platform and module lists.
extern const char* const PLATFORM_NAMES[PLATFORM_NUM];
extern const char* const EYETRACK_NAMES[EYETRACK_NUM];

// Facade over the current platform index (PlatformSelection). An index
// outside the table answers -2 (false for the boolean).
int Platform_GetEyeTrackModuleNum();
int Platform_GetDefaultEyeTrackIdx();
bool Platform_IsEyeTrackSupported(int module);
