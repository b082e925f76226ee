// Stand-in for the NVIDIA driver interface as the service uses it: entries
// fetched by id through nvapi_QueryInterface, GPU and output enumeration, and
// I2C over a display output's DDC channel. There is no GPU on this machine:
// the stand-in reports none unless a test gives it some (NvStandinSetGpus).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

typedef int NvAPI_Status;
constexpr NvAPI_Status NVAPI_OK = 0;
constexpr NvAPI_Status NVAPI_ERROR = -1;
constexpr NvAPI_Status NVAPI_INVALID_ARGUMENT = -5;
constexpr NvAPI_Status NVAPI_NVIDIA_DEVICE_NOT_FOUND = -6;
constexpr NvAPI_Status NVAPI_EXPECTED_PHYSICAL_GPU_HANDLE = -101;
constexpr NvAPI_Status NVAPI_ARGUMENT_EXCEED_MAX_SIZE = -116;

constexpr uint32_t NVAPI_MAX_PHYSICAL_GPUS = 64;

typedef struct NvPhysicalGpu* NvPhysicalGpuHandle;

struct NV_I2C_INFO {
  uint32_t version;
  uint32_t displayMask;
  uint8_t bIsDDCPort;
  uint8_t i2cDevAddress;
  uint8_t* pbI2cRegAddress;
  uint32_t regAddrSize;
  uint8_t* pbData;
  uint32_t cbSize;
  uint32_t i2cSpeed;
};
constexpr uint32_t NV_I2C_INFO_VER1 = 0x10020;

// Entry ids of nvapi_QueryInterface.
enum NvApiId : uint32_t {
  NVAPI_ID_Initialize = 0x4E560001,
  NVAPI_ID_EnumPhysicalGPUs = 0x4E560002,
  NVAPI_ID_GPU_GetAllOutputs = 0x4E560003,
  NVAPI_ID_I2CRead = 0x4E560004,
  NVAPI_ID_I2CWrite = 0x4E560005,
  NVAPI_ID_GPU_GetBusId = 0x4E560006,
};

typedef NvAPI_Status (*NvAPI_Initialize_t)();
typedef NvAPI_Status (*NvAPI_EnumPhysicalGPUs_t)(NvPhysicalGpuHandle handles[NVAPI_MAX_PHYSICAL_GPUS], uint32_t* count);
typedef NvAPI_Status (*NvAPI_GPU_GetAllOutputs_t)(NvPhysicalGpuHandle gpu, uint32_t* outputsMask);
typedef NvAPI_Status (*NvAPI_I2CRead_t)(NvPhysicalGpuHandle gpu, NV_I2C_INFO* info);
typedef NvAPI_Status (*NvAPI_I2CWrite_t)(NvPhysicalGpuHandle gpu, NV_I2C_INFO* info);
typedef NvAPI_Status (*NvAPI_GPU_GetBusId_t)(NvPhysicalGpuHandle gpu, uint32_t* busId);

// The entry for id, or null for an unknown id.
void* nvapi_QueryInterface(uint32_t id);

// Stand-in control, not part of the driver's interface.
struct NvStandinGpu {
  uint32_t outputs = 0;  // one bit per output
  // Serves one I2C transfer on an output (write = I2CWrite); the info is the caller's.
  std::function<NvAPI_Status(bool write, NV_I2C_INFO& info)> i2c;
};
// Replaces the GPUs (empty: none). Earlier handles become invalid.
void NvStandinSetGpus(std::vector<NvStandinGpu> gpus);
// false: NvAPI_Initialize fails (no driver).
void NvStandinSetDriver(bool present);
