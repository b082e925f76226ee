/*
 * Hands out driver entries by id and serves them from a list of GPUs that a test supplies. A
 * caller fetches each entry through nvapi_QueryInterface, initializes, enumerates handles and
 * passes them back to the other entries. A mutex guards the driver state and the GPU lists, and
 * I2C transfers end in the callback stored with the GPU.
 */
#include "nvapi/nvapi.h"

#include <memory>
#include <mutex>

struct NvPhysicalGpu {
  NvStandinGpu spec;
};

namespace {

std::mutex g_mu;
bool g_driver = true;
bool g_initialized = false;
// Handles of earlier generations stay allocated so that a stale handle is
// recognised, never dereferenced after being freed.
std::vector<std::unique_ptr<NvPhysicalGpu>> g_all;
std::vector<NvPhysicalGpu*> g_current;

// Compares addresses without dereferencing the handle, so a stale or foreign pointer can be
// tested. The caller must hold g_mu.
bool Valid(NvPhysicalGpuHandle gpu) {
  for (auto* g : g_current)
    if (g == gpu) return true;
  return false;
}

NvAPI_Status Initialize() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_driver) return NVAPI_ERROR;
  g_initialized = true;
  return NVAPI_OK;
}

NvAPI_Status EnumPhysicalGPUs(NvPhysicalGpuHandle handles[NVAPI_MAX_PHYSICAL_GPUS], uint32_t* count) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (handles == nullptr || count == nullptr) return NVAPI_INVALID_ARGUMENT;
  if (!g_initialized) return NVAPI_ERROR;
  // On this and the other failures neither the handles nor the count are written.
  if (g_current.empty()) return NVAPI_NVIDIA_DEVICE_NOT_FOUND;
  uint32_t n = 0;
  for (auto* g : g_current) {
    if (n == NVAPI_MAX_PHYSICAL_GPUS) break;
    handles[n++] = g;
  }
  *count = n;
  return NVAPI_OK;
}

NvAPI_Status GetAllOutputs(NvPhysicalGpuHandle gpu, uint32_t* mask) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (mask == nullptr) return NVAPI_INVALID_ARGUMENT;
  if (!Valid(gpu)) return NVAPI_EXPECTED_PHYSICAL_GPU_HANDLE;
  *mask = gpu->spec.outputs;
  return NVAPI_OK;
}

// Copies the callback under the lock and runs it after release. The mutex is not recursive, so a
// callback that called another entry or replaced the GPUs would otherwise deadlock.
NvAPI_Status Transfer(bool write, NvPhysicalGpuHandle gpu, NV_I2C_INFO* info) {
  std::function<NvAPI_Status(bool, NV_I2C_INFO&)> fn;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (info == nullptr || info->version != NV_I2C_INFO_VER1) return NVAPI_INVALID_ARGUMENT;
    if (!Valid(gpu)) return NVAPI_EXPECTED_PHYSICAL_GPU_HANDLE;
    // One shared bit is enough: with outputs 0b0101, mask 0b0100 passes and 0b0010 is refused.
    if ((info->displayMask & gpu->spec.outputs) == 0) return NVAPI_INVALID_ARGUMENT;
    fn = gpu->spec.i2c;
  }
  if (!fn) return NVAPI_ERROR;
  return fn(write, *info);
}

NvAPI_Status I2CRead(NvPhysicalGpuHandle gpu, NV_I2C_INFO* info) { return Transfer(false, gpu, info); }
NvAPI_Status I2CWrite(NvPhysicalGpuHandle gpu, NV_I2C_INFO* info) { return Transfer(true, gpu, info); }

NvAPI_Status GetBusId(NvPhysicalGpuHandle gpu, uint32_t* busId) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (busId == nullptr) return NVAPI_INVALID_ARGUMENT;
  if (!Valid(gpu)) return NVAPI_EXPECTED_PHYSICAL_GPU_HANDLE;
  *busId = 1;
  return NVAPI_OK;
}

}  // namespace

void* nvapi_QueryInterface(uint32_t id) {
  switch (id) {
    case NVAPI_ID_Initialize: return reinterpret_cast<void*>(&Initialize);
    case NVAPI_ID_EnumPhysicalGPUs: return reinterpret_cast<void*>(&EnumPhysicalGPUs);
    case NVAPI_ID_GPU_GetAllOutputs: return reinterpret_cast<void*>(&GetAllOutputs);
    case NVAPI_ID_I2CRead: return reinterpret_cast<void*>(&I2CRead);
    case NVAPI_ID_I2CWrite: return reinterpret_cast<void*>(&I2CWrite);
    case NVAPI_ID_GPU_GetBusId: return reinterpret_cast<void*>(&GetBusId);
    default: return nullptr;
  }
}

void NvStandinSetGpus(std::vector<NvStandinGpu> gpus) {
  std::lock_guard<std::mutex> lock(g_mu);
  // Only the current list is emptied. The old objects stay in g_all, so a new GPU cannot get the
  // address of an old handle and make it valid again.
  g_current.clear();
  for (auto& spec : gpus) {
    g_all.push_back(std::make_unique<NvPhysicalGpu>(NvPhysicalGpu{std::move(spec)}));
    g_current.push_back(g_all.back().get());
  }
}

void NvStandinSetDriver(bool present) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_driver = present;
  // Once the driver is back, enumeration fails until Initialize is called again.
  if (!present) g_initialized = false;
}
