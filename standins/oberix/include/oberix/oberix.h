// Stand-in for the camera extension-unit library "Oberix.dll", which the
// service loads at run time and whose entries it fetches by name:
//
//   Cam_Init    int(void)            0: the camera is open
//   Cam_UnInit  void(void)           ends what Cam_Init began
//   SetReg      int(int reg, int value)      writes an extension-unit register
//   GetReg      int(int reg, uint8_t* value) reads one into *value
//
// The run-time loading goes through OberixLoadLibrary, OberixGetProcAddress
// and OberixFreeLibrary, which stand for the system loader's calls on this
// one library. The camera is the simulated one (sim/camera), handed in by a
// test; without one Cam_Init fails.
#pragma once

#include <cstdint>
#include <string>

namespace camsim {
class Camera;
}

typedef int (*OberixCamInit)();
typedef void (*OberixCamUnInit)();
typedef int (*OberixSetReg)(int reg, int value);
typedef int (*OberixGetReg)(int reg, uint8_t* value);

// The module of the library file name, or null when it is not installed.
void* OberixLoadLibrary(const char* fileName);
// The entry of that name, or null.
void* OberixGetProcAddress(void* module, const char* entry);
void OberixFreeLibrary(void* module);

// Stand-in control, not part of the library's interface.
void OberixUseCamera(camsim::Camera* camera);
// Whether "Oberix.dll" can be loaded (default: it can).
void OberixSetInstalled(bool installed);
// An entry the library lacks (empty: none).
void OberixSetMissingEntry(const std::string& entry);
// Modules loaded and not freed.
int OberixLoadedModules();
