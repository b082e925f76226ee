// Transport handles to the Y6 display controller: the CH341 USB-to-I2C bridge,
// a USB-ISS adapter on a COM port, or the DDC channel of a graphics output,
// and the I2C block primitives the register layer builds on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ch341/ch341dll.h"
#include "nvapi/nvapi.h"

constexpr int kMonCommMaxSlots = 20;

enum MonCommTransport : int {
  MONCOMM_NONE = 0,
  MONCOMM_DDC = 1,
  MONCOMM_CH341 = 4,
  MONCOMM_ISS = 5,
};

struct MonComm {
  NvPhysicalGpuHandle gpu[kMonCommMaxSlots];
  int32_t outputMask[kMonCommMaxSlots];   // -1 = empty
  int32_t ch341Index;                     // 0 when the bridge is open, else -1
  int32_t issSlot[kMonCommMaxSlots];      // index into the adapter list, -1 = empty
  uint32_t displayCount;
  uint32_t displayIndex;
  uint32_t currentIndex;
  int32_t disabled;
  int32_t transport;
  int32_t direct;                         // 1 direct register addressing, 0 framed
  int32_t options[5];
};

// Opens a handle for display index into slots[slot]: 1, or 0 (slot cleared).
int MonCommInit(MonComm** slots, int slot, uint32_t displayIndex);
int MonComm_Open(MonComm* h);
int MonComm_Close(MonComm* h);
int MonComm_Free(MonComm* h);
int MonComm_GetDisplayCount(MonComm* h, uint32_t* out);
int MonComm_Enable(MonComm* h, int disabled);
int MonComm_EnumDdc(MonComm* h);
// Plug notifications of the CH341 bridge (the service does not ask for them).
int MonComm_SetDeviceNotify(MonComm* h, CH341_NOTIFY_ROUTINE callback);
// Stores five option values; nothing reads them.
int MonComm_SetOptions(MonComm* h, int a, int b, int c, int d, int e);
int MonComm_CheckGpu(MonComm* h);
int MonComm_I2CWrite(MonComm* h, uint8_t address, const uint8_t* reg, uint32_t regLen, const uint8_t* data,
                     uint32_t len);
int MonComm_I2CWriteRead(MonComm* h, uint8_t address, const uint8_t* reg, uint32_t regLen, uint8_t* buffer,
                         uint32_t len);

// One block in the handle's wire form, with retries (3 direct, 10 framed,
// none started once 1000 ms passed since the first).
bool tq_iic_block_write(MonComm* h, uint8_t address, uint32_t reg, const uint8_t* data, uint32_t n);
bool tq_iic_block_read(MonComm* h, uint8_t address, uint32_t reg, uint8_t* buffer, uint32_t n);
bool tq_iic_bank(MonComm* h, uint8_t address, int bank);
// n on success, else the bytes done (byte-wise) or 0.
int tq_iic_write(MonComm* h, uint8_t address, uint32_t reg, const uint8_t* data, uint32_t n, bool byteWise);
int tq_iic_read(MonComm* h, uint8_t address, uint32_t reg, uint8_t* buffer, uint32_t n, bool byteWise);

// Largest DDC write piece; shrinks when the driver refuses a size.
extern uint32_t g_DdcChunk;
