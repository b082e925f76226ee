/*
 * Carries register reads and writes to the display controller over I2C, through a CH341 adapter, a
 * USB-ISS adapter or the graphics driver's DDC lines. MonComm_Open looks for a transport in that
 * order, and the indexes and GPU pairs it stores in the handle tell the two I2C functions where to
 * send. The tq_iic_ functions sit on top: they build a block, retry it and, in framed mode, check
 * a sum. GPU handles can go stale, so the DDC path tests them before a transfer and enumerates
 * again if needed.
 */
#include "display/device/mon_comm.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "ch341/ch341dll.h"
#include "display/device/dev_clock.h"
#include "display/device/usb_iss.h"

// The largest DDC write piece, shared by all handles. DdcWrite lowers it when the driver refuses a
// size, and nothing here raises it again.
uint32_t g_DdcChunk = 120;

namespace {

constexpr int kDirectTries = 3;
constexpr int kFramedTries = 10;
constexpr uint64_t kBlockWindowMs = 1000;
constexpr uint32_t kDdcSpeed = 400000;
constexpr uint32_t kMinDdcChunk = 2;
constexpr uint16_t kRegBank = 0xF8FF;

// The lookup can give null when the driver lacks the function, so callers test the result before
// they use it.
template <typename T>
T Entry(uint32_t id) {
  return reinterpret_cast<T>(nvapi_QueryInterface(id));
}

// Decides whether a transfer goes over DDC. The range test comes first because currentIndex is the
// caller's display index and may lie past the table.
bool HasDdcPair(const MonComm* h) {
  const uint32_t i = h->currentIndex;
  return i < kMonCommMaxSlots && h->outputMask[i] != -1 && h->gpu[i] != nullptr;
}

void EmptyDdcPairs(MonComm* h) {
  for (int i = 0; i < kMonCommMaxSlots; ++i) {
    h->gpu[i] = nullptr;
    h->outputMask[i] = -1;
  }
}

// Bit 0 of an I2C address byte is the read/write flag and is cleared, so 0xA1 becomes 0xA0. The
// record only points at reg and data, so both must stay alive until the driver call returns.
NV_I2C_INFO MakeInfo(uint32_t mask, uint8_t address, uint8_t* reg, uint32_t regLen, uint8_t* data, uint32_t len) {
  NV_I2C_INFO info{};
  info.version = NV_I2C_INFO_VER1;
  info.displayMask = mask;
  info.bIsDDCPort = 1;
  info.i2cDevAddress = static_cast<uint8_t>(address & 0xFE);
  info.pbI2cRegAddress = regLen ? reg : nullptr;
  info.regAddrSize = regLen;
  info.pbData = data;
  info.cbSize = len;
  info.i2cSpeed = kDdcSpeed;
  return info;
}

// Sends the data in pieces of at most g_DdcChunk bytes, with the register address moved on by the
// offset of each piece. The loop body runs once even for len 0, which gives a write of the
// register address alone. When a later piece fails, the earlier ones have already been sent.
int DdcWrite(MonComm* h, uint8_t address, const uint8_t* reg, uint32_t regLen, const uint8_t* data, uint32_t len) {
  auto write = Entry<NvAPI_I2CWrite_t>(NVAPI_ID_I2CWrite);
  if (write == nullptr) return 0;
  std::vector<uint8_t> piece;
  uint32_t offset = 0;
  do {
    if (g_DdcChunk < kMinDdcChunk) return 0;
    const uint32_t remaining = len - offset;
    uint32_t n = remaining < g_DdcChunk ? remaining : g_DdcChunk;
    // With a limit of 120, 121 bytes go out as 119 and 2 instead of 120 and 1.
    if (remaining - n == 1) --n;  // never leave a single last byte
    NvAPI_Status st = NVAPI_ERROR;
    for (;;) {
      // Repeated for each attempt, because a new enumeration can replace or clear the pair that
      // the call below uses.
      MonComm_CheckGpu(h);
      if (!HasDdcPair(h)) return 0;
      auto regBytes = AdvanceRegisterBytes(reg, regLen, offset);
      piece.assign(data + offset, data + offset + n);
      NV_I2C_INFO info = MakeInfo(static_cast<uint32_t>(h->outputMask[h->currentIndex]), address,
                                  regBytes.data(), regLen, piece.data(), n);
      st = write(h->gpu[h->currentIndex], &info);
      if (st != NVAPI_ARGUMENT_EXCEED_MAX_SIZE || g_DdcChunk <= 8) break;
      // The driver takes less: shrink the piece, but never below two bytes.
      if (n < 8 + kMinDdcChunk) return 0;
      n -= 8;
      // Remembered for later pieces and writes: if 120 is refused and 112 accepted, the next write
      // starts from 112.
      g_DdcChunk = n;
    }
    if (st != NVAPI_OK) return 0;  // any failed piece fails the write
    offset += n;
  } while (offset < len);
  return 1;
}

int DdcRead(MonComm* h, uint8_t address, const uint8_t* reg, uint32_t regLen, uint8_t* buffer, uint32_t len) {
  auto read = Entry<NvAPI_I2CRead_t>(NVAPI_ID_I2CRead);
  if (read == nullptr) return 0;
  std::vector<uint8_t> regBytes(reg, reg + regLen);
  NvAPI_Status st = NVAPI_ERROR;
  // Up to 11 reads, with pauses of 1 to 10 ms between them, 55 ms in all. Only NVAPI_ERROR is
  // tried again; other results end the loop at once.
  for (int attempt = 0; attempt < 11; ++attempt) {
    if (attempt > 0) GetDevClock().SleepMs(static_cast<uint32_t>(attempt));
    MonComm_CheckGpu(h);
    if (!HasDdcPair(h)) return 0;
    NV_I2C_INFO info = MakeInfo(static_cast<uint32_t>(h->outputMask[h->currentIndex]), address, regBytes.data(),
                                regLen, buffer, len);
    st = read(h->gpu[h->currentIndex], &info);
    if (st != NVAPI_ERROR) break;
  }
  return st == NVAPI_OK ? 1 : 0;
}

// The sum modulo 256, used as the check byte of a frame.
uint8_t Sum8(const uint8_t* p, size_t n) {
  unsigned s = 0;
  for (size_t i = 0; i < n; ++i) s += p[i];
  return static_cast<uint8_t>(s);
}

// One attempt. Direct mode sends a 16-bit register, high byte first, and then the data. Framed
// mode sends a length byte (n + 2, with 0x80 added when bit 16 of reg is set), the register, the
// data and a sum. Writing 0x01 to 0x1234 sends 03 12 34 01 4a.
bool BlockWriteOnce(MonComm* h, uint8_t address, uint32_t reg, const uint8_t* data, uint32_t n) {
  if (h->direct) {
    const uint8_t r[2] = {static_cast<uint8_t>(reg >> 8), static_cast<uint8_t>(reg)};
    return MonComm_I2CWrite(h, address, r, 2, data, n) != 0;
  }
  std::vector<uint8_t> frame;
  frame.reserve(n + 4);
  frame.push_back(static_cast<uint8_t>((n + 2) | ((reg & 0x10000) ? 0x80 : 0)));
  frame.push_back(static_cast<uint8_t>(reg >> 8));
  frame.push_back(static_cast<uint8_t>(reg));
  frame.insert(frame.end(), data, data + n);
  frame.push_back(Sum8(frame.data(), frame.size()));
  if (!MonComm_I2CWrite(h, address, nullptr, 0, frame.data(), static_cast<uint32_t>(frame.size()))) return false;
  uint8_t ack[3] = {};
  if (!MonComm_I2CWriteRead(h, address, nullptr, 0, ack, 3)) return false;
  // The third answer byte must repeat the sum that was sent, 0x4a in that example; otherwise the
  // attempt has failed.
  return ack[2] == frame.back();
}

// One attempt; buffer is written only on success. In both modes the answer starts with two bytes
// that are skipped. A framed request carries n in the low bits with 0x40 marking a read, so two
// bytes from 0x1234 are asked for with 42 12 34 88.
bool BlockReadOnce(MonComm* h, uint8_t address, uint32_t reg, uint8_t* buffer, uint32_t n) {
  if (h->direct) {
    const uint8_t r[2] = {static_cast<uint8_t>(reg >> 8), static_cast<uint8_t>(reg)};
    std::vector<uint8_t> tmp(n + 2);
    if (!MonComm_I2CWriteRead(h, address, r, 2, tmp.data(), n + 2)) return false;
    std::memcpy(buffer, tmp.data() + 2, n);
    return true;
  }
  uint8_t req[4] = {static_cast<uint8_t>(n | 0x40 | ((reg & 0x10000) ? 0x80 : 0)), static_cast<uint8_t>(reg >> 8),
                    static_cast<uint8_t>(reg), 0};
  req[3] = Sum8(req, 3);
  if (!MonComm_I2CWrite(h, address, nullptr, 0, req, 4)) return false;
  std::vector<uint8_t> tmp(n + 3);
  if (!MonComm_I2CWriteRead(h, address, nullptr, 0, tmp.data(), n + 3)) return false;
  // The sum in the answer covers only the n data bytes, not the two bytes before them.
  if (tmp[n + 2] != Sum8(tmp.data() + 2, n)) return false;
  std::memcpy(buffer, tmp.data() + 2, n);
  return true;
}

// Runs once() until it succeeds, at most 3 times in direct mode and 10 in framed mode. The first
// try is unconditional. The 1000 ms window is tested only between tries, so it does not cut short
// one that is running.
template <typename F>
bool WithRetries(MonComm* h, F once) {
  const int tries = h->direct ? kDirectTries : kFramedTries;
  DevClock& clock = GetDevClock();
  const uint64_t start = clock.NowMs();
  for (int i = 0; i < tries; ++i) {
    if (i > 0 && clock.NowMs() - start >= kBlockWindowMs) break;
    if (once()) return true;
  }
  return false;
}

}  // namespace

int MonComm_Open(MonComm* h) {
  if (h == nullptr || h->disabled) return 0;
  h->transport = MONCOMM_NONE;
  h->ch341Index = -1;
  h->direct = 1;
  // Closes device 0 before opening it again, so that reopening an already open handle starts
  // afresh.
  CH341CloseDevice(0);
  if (CH341OpenDevice(0) != CH341_INVALID_HANDLE) {
    h->displayCount = 1;
    h->ch341Index = 0;
    h->transport = MONCOMM_CH341;
  } else {
    const int found = Iss_Scan(115200, 1000);
    for (int i = 0; i < found && i < kMonCommMaxSlots; ++i) {
      h->issSlot[i] = i;
      h->displayCount = static_cast<uint32_t>(i + 1);
      h->transport = MONCOMM_ISS;
    }
  }
  // The I2C functions prefer a DDC pair to a USB adapter, so pairs left from an earlier open would
  // draw the traffic away from the adapter just found.
  EmptyDdcPairs(h);
  if (h->transport == MONCOMM_NONE && MonComm_EnumDdc(h)) h->transport = MONCOMM_DDC;
  return h->transport != MONCOMM_NONE ? 1 : 0;
}

int MonCommInit(MonComm** slots, int slot, uint32_t displayIndex) {
  if (slots == nullptr || slot < 0 || slot >= kMonCommMaxSlots) return 0;
  auto* h = new (std::nothrow) MonComm{};
  if (h == nullptr) return 0;
  // The new handle is all zeros, and 0 is a valid output mask, adapter slot and device index for
  // the tests used here. The -1 values mark them as unused before MonComm_Open runs.
  EmptyDdcPairs(h);
  for (int i = 0; i < kMonCommMaxSlots; ++i) h->issSlot[i] = -1;
  h->ch341Index = -1;
  h->displayIndex = displayIndex;
  h->currentIndex = displayIndex;
  slots[slot] = h;
  // When no transport is found the handle is freed and its slot set back to null, so the caller is
  // not left with a dangling pointer.
  if (!MonComm_Open(h)) {
    delete h;
    slots[slot] = nullptr;
    return 0;
  }
  return 1;
}

int MonComm_Close(MonComm* h) {
  if (h == nullptr) return 1;
  EmptyDdcPairs(h);
  if (h->ch341Index >= 0) CH341CloseDevice(static_cast<uint32_t>(h->ch341Index));
  h->ch341Index = -1;
  // Takes no handle: it clears the adapter list as a whole, not just the slots of this one.
  Iss_ClearAdapters();
  for (int i = 0; i < kMonCommMaxSlots; ++i) h->issSlot[i] = -1;
  h->displayCount = 0;
  return 1;
}

int MonComm_Free(MonComm* h) {
  if (h == nullptr) return 0;
  MonComm_Close(h);
  delete h;
  return 1;
}

int MonComm_GetDisplayCount(MonComm* h, uint32_t* out) {
  if (h == nullptr || out == nullptr) return 0;
  *out = h->displayCount;
  return 1;
}

// Despite the name, a nonzero argument closes the handle and 0 opens it. The flag is stored first
// because MonComm_Open refuses to work while it is set.
int MonComm_Enable(MonComm* h, int disabled) {
  if (h == nullptr) return 0;
  h->disabled = disabled;
  return disabled ? MonComm_Close(h) : MonComm_Open(h);
}

// Fills the pair table with the GPU outputs where a display answers on DDC. A mask of 0x5 means
// outputs 0 and 2, which are probed with the masks 1 and 4. Unused entries are cleared at the end,
// which also removes pairs from an earlier run. If a driver function is missing or the driver does
// not start, it returns 0 and leaves the table alone.
int MonComm_EnumDdc(MonComm* h) {
  auto init = Entry<NvAPI_Initialize_t>(NVAPI_ID_Initialize);
  auto enumGpus = Entry<NvAPI_EnumPhysicalGPUs_t>(NVAPI_ID_EnumPhysicalGPUs);
  auto outputs = Entry<NvAPI_GPU_GetAllOutputs_t>(NVAPI_ID_GPU_GetAllOutputs);
  auto read = Entry<NvAPI_I2CRead_t>(NVAPI_ID_I2CRead);
  if (!init || !enumGpus || !outputs || !read || init() != NVAPI_OK) return 0;
  NvPhysicalGpuHandle gpus[NVAPI_MAX_PHYSICAL_GPUS] = {};
  uint32_t gpuCount = 0;
  int pairs = 0;
  if (enumGpus(gpus, &gpuCount) == NVAPI_OK) {
    for (uint32_t g = 0; g < gpuCount && g < NVAPI_MAX_PHYSICAL_GPUS; ++g) {
      uint32_t mask = 0;
      if (outputs(gpus[g], &mask) != NVAPI_OK) continue;
      for (int bit = 0; bit < 32; ++bit) {
        const uint32_t out = 1u << bit;
        if ((mask & out) == 0) continue;
        // Probes with four bytes from offset 8 of the EDID at address 0xA0. The bytes themselves
        // are not examined; a read that succeeds is enough.
        uint8_t reg = 0x08;
        uint8_t edid[4] = {};
        NvAPI_Status st = NVAPI_ERROR;
        for (int tries = 0; tries < 5 && st == NVAPI_ERROR; ++tries) {
          NV_I2C_INFO info = MakeInfo(out, 0xA0, &reg, 1, edid, 4);
          st = read(gpus[g], &info);
        }
        if (st == NVAPI_OK && pairs < kMonCommMaxSlots) {
          h->gpu[pairs] = gpus[g];
          h->outputMask[pairs] = static_cast<int32_t>(out);
          ++pairs;
        }
      }
    }
  }
  h->displayCount = static_cast<uint32_t>(pairs);
  for (int i = pairs; i < kMonCommMaxSlots; ++i) {
    h->gpu[i] = nullptr;
    h->outputMask[i] = -1;
  }
  return pairs > 0 ? 1 : 0;
}

// Falls back to device 0 when the handle is null or holds no CH341, so a callback can be set
// before an adapter is open.
int MonComm_SetDeviceNotify(MonComm* h, CH341_NOTIFY_ROUTINE callback) {
  const uint32_t index = (h != nullptr && h->ch341Index >= 0) ? static_cast<uint32_t>(h->ch341Index) : 0;
  return CH341SetDeviceNotify(index, nullptr, callback);
}

int MonComm_SetOptions(MonComm* h, int a, int b, int c, int d, int e) {
  if (h == nullptr) return 0;
  h->options[0] = a;
  h->options[1] = b;
  h->options[2] = c;
  h->options[3] = d;
  h->options[4] = e;
  return 1;
}

// Asks for the bus id only to see whether the GPU handle still works; the id is thrown away. The
// result is 1 even if the new enumeration finds nothing, so callers test HasDdcPair afterwards.
int MonComm_CheckGpu(MonComm* h) {
  auto busId = Entry<NvAPI_GPU_GetBusId_t>(NVAPI_ID_GPU_GetBusId);
  const uint32_t i = h->currentIndex;
  if (busId != nullptr && i < kMonCommMaxSlots) {
    uint32_t id = 0;
    if (busId(h->gpu[i], &id) != NVAPI_OK) MonComm_EnumDdc(h);
  }
  return 1;
}

int MonComm_I2CWrite(MonComm* h, uint8_t address, const uint8_t* reg, uint32_t regLen, const uint8_t* data,
                     uint32_t len) {
  if (h == nullptr || (regLen > 0 && reg == nullptr) || (len > 0 && data == nullptr)) return 0;
  // The route follows from the handle's fields, not from transport: a DDC pair first, then the
  // CH341, then the USB-ISS slot of the current display. MonComm_I2CWriteRead uses the same order.
  if (HasDdcPair(h)) return DdcWrite(h, address, reg, regLen, data, len);
  if (h->ch341Index >= 0) {
    std::vector<uint8_t> w;
    w.reserve(1 + regLen + len);
    w.push_back(static_cast<uint8_t>(address & 0xFE));
    w.insert(w.end(), reg, reg + regLen);
    w.insert(w.end(), data, data + len);
    return CH341StreamI2C(static_cast<uint32_t>(h->ch341Index), static_cast<uint32_t>(w.size()), w.data(), 0,
                          nullptr) != 0;
  }
  // The Iss_ calls return 0 for success, so the comparison turns that into the 1 used here.
  const uint32_t i = h->currentIndex;
  if (i < kMonCommMaxSlots && h->issSlot[i] >= 0)
    return Iss_I2CWrite(h->issSlot[i], address, reg, regLen, data, len) == 0;
  return 0;
}

int MonComm_I2CWriteRead(MonComm* h, uint8_t address, const uint8_t* reg, uint32_t regLen, uint8_t* buffer,
                         uint32_t len) {
  if (h == nullptr || (regLen > 0 && reg == nullptr) || (len > 0 && buffer == nullptr)) return 0;
  if (HasDdcPair(h)) return DdcRead(h, address, reg, regLen, buffer, len);
  if (h->ch341Index >= 0) {
    std::vector<uint8_t> w;
    w.push_back(static_cast<uint8_t>(address & 0xFE));
    w.insert(w.end(), reg, reg + regLen);
    // One call sends the address and register bytes and then reads len bytes into buffer.
    return CH341StreamI2C(static_cast<uint32_t>(h->ch341Index), static_cast<uint32_t>(w.size()), w.data(), len,
                          buffer) != 0;
  }
  const uint32_t i = h->currentIndex;
  if (i < kMonCommMaxSlots && h->issSlot[i] >= 0)
    return Iss_I2CRead(h->issSlot[i], address, reg, regLen, buffer, len) == 0;
  return 0;
}

bool tq_iic_block_write(MonComm* h, uint8_t address, uint32_t reg, const uint8_t* data, uint32_t n) {
  if (h == nullptr) return false;
  return WithRetries(h, [&] { return BlockWriteOnce(h, address, reg, data, n); });
}

bool tq_iic_block_read(MonComm* h, uint8_t address, uint32_t reg, uint8_t* buffer, uint32_t n) {
  if (h == nullptr || buffer == nullptr) return false;
  return WithRetries(h, [&] { return BlockReadOnce(h, address, reg, buffer, n); });
}

// Selects a bank by writing one byte to kRegBank; a nonzero bank is sent as 1.
bool tq_iic_bank(MonComm* h, uint8_t address, int bank) {
  const uint8_t v = bank ? 1 : 0;
  if (tq_iic_block_write(h, address, kRegBank, &v, 1)) return true;
  std::printf("tq_iic_bank(%d) failed!\n", bank);
  return false;
}

// Returns the number of bytes written. A block write gives n or 0. A byte-wise write stops at the
// first failure, so failing on the fourth byte returns 3, with three bytes already written; each
// byte has its own retries.
int tq_iic_write(MonComm* h, uint8_t address, uint32_t reg, const uint8_t* data, uint32_t n, bool byteWise) {
  if (!byteWise) {
    if (tq_iic_block_write(h, address, reg, data, n)) return static_cast<int>(n);
    std::printf("tq_iic_write(0x%x, %u) failed!\n", reg, n);
    return 0;
  }
  for (uint32_t i = 0; i < n; ++i) {
    if (!tq_iic_block_write(h, address, reg + i, data + i, 1)) {
      std::printf("tq_iic_write(0x%x) failed!\n", reg + i);
      return static_cast<int>(i);
    }
  }
  return static_cast<int>(n);
}

// Counts like tq_iic_write. After a byte-wise failure, only the bytes before the returned count
// have been filled in buffer.
int tq_iic_read(MonComm* h, uint8_t address, uint32_t reg, uint8_t* buffer, uint32_t n, bool byteWise) {
  if (!byteWise) {
    if (tq_iic_block_read(h, address, reg, buffer, n)) return static_cast<int>(n);
    std::printf("tq_iic_read(0x%x, %u) failed!\n", reg, n);
    return 0;
  }
  for (uint32_t i = 0; i < n; ++i) {
    if (!tq_iic_block_read(h, address, reg + i, buffer + i, 1)) {
      std::printf("tq_iic_read(0x%x) failed!\n", reg + i);
      return static_cast<int>(i);
    }
  }
  return static_cast<int>(n);
}
