/*
 * Plays both the system loader and the loaded library. Loading returns one fixed handle, the
 * lookup turns entry names into function pointers, and those functions forward to the camera a
 * test has attached. A mutex guards the shared settings but is not held while the camera works.
 */
#include "oberix/oberix.h"

#include <cstring>
#include <mutex>

#include "camsim/camsim.h"

namespace {

std::mutex g_mu;
camsim::Camera* g_camera = nullptr;
bool g_installed = true;
std::string g_missing;
int g_loaded = 0;
int g_module = 0;  // its address is the module handle

// The lock covers only the reading of the pointer. The camera is used after release, so it must
// outlive any entry call still running.
camsim::Camera* Camera() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_camera;
}

int CamInit() {
  camsim::Camera* c = Camera();
  return c != nullptr && c->Init() ? 0 : -1;
}

void CamUnInit() {
  if (camsim::Camera* c = Camera()) c->UnInit();
}

int SetReg(int reg, int value) {
  camsim::Camera* c = Camera();
  // A register takes one byte; a value such as 256 is refused before it reaches the camera.
  if (c == nullptr || value < 0 || value > 255) return -1;
  c->SetReg(reg, value);
  return 0;
}

int GetReg(int reg, uint8_t* value) {
  camsim::Camera* c = Camera();
  if (c == nullptr || value == nullptr) return -1;
  *value = c->GetReg(reg);
  return 0;
}

}  // namespace

void* OberixLoadLibrary(const char* fileName) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_installed || fileName == nullptr || std::strcmp(fileName, "Oberix.dll") != 0) return nullptr;
  ++g_loaded;
  return &g_module;
}

void* OberixGetProcAddress(void* module, const char* entry) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (module != &g_module || entry == nullptr || g_missing == entry) return nullptr;
  if (std::strcmp(entry, "Cam_Init") == 0) return reinterpret_cast<void*>(&CamInit);
  if (std::strcmp(entry, "Cam_UnInit") == 0) return reinterpret_cast<void*>(&CamUnInit);
  if (std::strcmp(entry, "SetReg") == 0) return reinterpret_cast<void*>(&SetReg);
  if (std::strcmp(entry, "GetReg") == 0) return reinterpret_cast<void*>(&GetReg);
  return nullptr;
}

void OberixFreeLibrary(void* module) {
  std::lock_guard<std::mutex> lock(g_mu);
  // Foreign handles and surplus frees are ignored, so the count never drops below zero.
  if (module == &g_module && g_loaded > 0) --g_loaded;
}

void OberixUseCamera(camsim::Camera* camera) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_camera = camera;
}

void OberixSetInstalled(bool installed) {
  std::lock_guard<std::mutex> lock(g_mu);
  // Affects later loads only; a handle already given out keeps working.
  g_installed = installed;
}

void OberixSetMissingEntry(const std::string& entry) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_missing = entry;
}

int OberixLoadedModules() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_loaded;
}
