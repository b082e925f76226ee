#include "display/families/platform_families.h"

#include <mutex>

#include "core/state_store.h"

const char* const PLATFORM_NAMES[PLATFORM_NUM] = {
    "Norlund", "Morlen", "Belcor27", "Y6DualCamera", "Ferrow", "TalvaneUDP", "Switchable27"};

const char* const EYETRACK_NAMES[EYETRACK_NUM] = {
    "OpenCV", "Tobii", "DualCamera", "DualCamera_Medical", "TalvaneUDP", "Opalis"};

namespace {

// Modules each platform family works with, indexed by EyeTrackIdx.
constexpr bool SUPPORTED_MODULES[PLATFORM_NUM][EYETRACK_NUM] = {
    {true, true, false, false, false, true},   // Norlund
    {true, true, false, false, false, false},  // Morlen
    {false, true, false, false, false, false}, // Belcor27
    {false, false, true, true, false, false},  // Y6DualCamera
    {true, false, false, false, false, false}, // Ferrow
    {false, false, false, false, true, false}, // TalvaneUDP
    {false, true, false, false, false, false}, // Switchable
};
constexpr int MODULE_NUM[PLATFORM_NUM] = {3, 2, 1, 2, 1, 1, 1};
constexpr int DEFAULT_MODULE[PLATFORM_NUM] = {0, 1, 1, 2, 0, 4, 1};

int CurrentPlatform() {
  std::lock_guard<CritSec> lock(g_csPlatform);
  return g_PlatformSelection.curPlatformIdx;
}

bool ValidPlatform(int idx) { return idx >= 0 && idx < PLATFORM_NUM; }

}  // namespace

int Platform_GetEyeTrackModuleNum() {
  const int pf = CurrentPlatform();
  return ValidPlatform(pf) ? MODULE_NUM[pf] : -2;
}

int Platform_GetDefaultEyeTrackIdx() {
  const int pf = CurrentPlatform();
  return ValidPlatform(pf) ? DEFAULT_MODULE[pf] : -2;
}

bool Platform_IsEyeTrackSupported(int module) {
  const int pf = CurrentPlatform();
  if (!ValidPlatform(pf) || module < 0 || module >= EYETRACK_NUM) return false;
  return SUPPORTED_MODULES[pf][module];
}
