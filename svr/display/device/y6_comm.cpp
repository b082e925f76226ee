/*
 * Finds the transport that reaches the controller and wraps each device operation in a host-access
 * request and release. Attaching opens one handle per display, picks the first that runs over a
 * USB bridge and publishes it as the shared instance; the other calls here go through that
 * instance, so attach has to come first. When no bridge turns up, the registry tells a missing
 * driver from a missing adapter, and the reason is kept in the link type for the status queries.
 * The state fields are atomic because other threads read them.
 */
#include "display/device/y6_comm.h"

#include <cmath>

#include "common/log.h"
#include "common/registry.h"
#include "display/device/dev_clock.h"
#include "display/device/hwifc_types.h"
#include "display/device/y6_device.h"
#include "display/device/y6_regs.h"

Y6CommState g_Y6Comm;
// These slots own the handles; g_Y6CommInstance only points at one of them and must not be freed
// by itself.
MonComm* g_DisplayHandles[kMonCommMaxSlots] = {};
MonComm* g_Y6CommInstance = nullptr;
// The hardware mode last recorded by Y6Comm_SetHWMode. Y6HWRefresh tests it to hold back refreshes
// in modes the device does not support.
std::atomic<uint32_t> g_HwModeWord{3};

namespace {

constexpr uint8_t A = kY6Address;
constexpr const char* kCh341Service = "SYSTEM\\CurrentControlSet\\Services\\CH341_A64";
constexpr const char* kCh341Enum = "SYSTEM\\CurrentControlSet\\Services\\CH341_A64\\Enum";
constexpr const char* kUsbserService = "SYSTEM\\CurrentControlSet\\Services\\usbser";
constexpr const char* kUsbserEnum = "SYSTEM\\CurrentControlSet\\Services\\usbser\\Enum";

// Refresh timing, for the log line every 1000th call.
uint64_t g_refreshTotalMs = 0;
uint32_t g_refreshCalls = 0;

// 0 asks for host access and 1 gives it back. Every early exit between the two calls has to reach
// Release, which is why Y6Comm_SetHWMode leaves its switch by break and not by return.
void Request() { tq_host_access(g_Y6CommInstance, A, 0); }
void Release() { tq_host_access(g_Y6CommInstance, A, 1); }

void ResetState() {
  g_Y6Comm.attached = 0;
  g_Y6Comm.displayCount = 0;
  g_Y6Comm.linkType = 0;
  g_Y6Comm.lastI2cError = 0;
  g_Y6Comm.currentMode = 0;
}

}  // namespace

void Y6Comm_ResetForTest() {
  if (g_Y6CommInstance != nullptr) Y6Comm_Detach();
  for (auto*& slot : g_DisplayHandles) {
    if (slot != nullptr) MonComm_Free(slot);
    slot = nullptr;
  }
  ResetState();
  g_HwModeWord = 3;
  g_refreshTotalMs = 0;
  g_refreshCalls = 0;
}

// Returns 0 when a bridge was found or an instance already exists, -1 otherwise. On failure no
// handle stays open and linkType holds the reason.
int Y6Comm_Attach() {
  LogPrint(2, "Y6Comm attach process beginning...\n");
  if (g_Y6CommInstance != nullptr) {
    LogPrint(0, "Y6Comm instance already exist!\n");
    return 0;
  }
  ResetState();
  for (auto*& slot : g_DisplayHandles) slot = nullptr;
  // Set before the first handle is opened, so the early returns below already report 0x100 through
  // Y6Comm_GetLinkError.
  g_Y6Comm.linkType = LINK_DDCERR;
  if (!MonCommInit(g_DisplayHandles, 0, 0)) {
    LogPrint(0, "Y6Comm MonCommInit Display0 failed in %s!\n", "Y6Comm_Attach");
    return -1;
  }
  // Display 0 has to be opened first, because the number of displays is asked through its handle.
  uint32_t count = 0;
  if (!MonComm_GetDisplayCount(g_DisplayHandles[0], &count)) {
    MonComm_Free(g_DisplayHandles[0]);
    g_DisplayHandles[0] = nullptr;
    LogPrint(0, "Y6Comm:Getdisplay %d failed!\n", 0);
    return -1;
  }
  if (count == 0) {
    LogPrint(0, "Y6Comm NO display seems to be present, please check the result.\n");
    MonComm_Free(g_DisplayHandles[0]);
    g_DisplayHandles[0] = nullptr;
    return -1;
  }
  g_Y6Comm.displayCount = static_cast<int32_t>(count);
  LogPrint(1, "Y6Comm %d displays found.\n", static_cast<int>(count));
  // Slot i belongs to display i. A display that fails to open is only logged and leaves its slot
  // empty, so the search below has to skip nulls.
  for (uint32_t i = 1; i < count && i < kMonCommMaxSlots; ++i) {
    if (!MonCommInit(g_DisplayHandles, static_cast<int>(i), i))
      LogPrint(1, "Y6Comm monCommInit display%d Err.\n", static_cast<int>(i));
  }
  MonComm* found = nullptr;
  // The lowest slot with either bridge type wins; CH341 has no priority over ISS.
  for (auto* slot : g_DisplayHandles) {
    if (slot == nullptr) continue;
    if (slot->transport == MONCOMM_CH341) {
      LogPrint(1, "Y6Comm dev USBIIC found.\n");
      g_Y6Comm.linkType = LINK_IIC;
      found = slot;
      break;
    }
    if (slot->transport == MONCOMM_ISS) {
      LogPrint(1, "Y6Comm dev USBISS found.\n");
      g_Y6Comm.linkType = LINK_ISS;
      found = slot;
      break;
    }
  }
  if (found != nullptr) {
    // The other handles stay in their slots until the detach frees them.
    g_Y6CommInstance = found;
    g_Y6Comm.lastI2cError = 0;
    g_Y6Comm.attached = 1;
    UpdatePlatformIdx(g_Y6Comm.linkType);
    LogPrint(2, "Y6Comm attach process finished.\n");
    return 0;
  }
  for (auto*& slot : g_DisplayHandles) {
    if (slot != nullptr) MonComm_Free(slot);
    slot = nullptr;
  }
  g_Y6CommInstance = nullptr;
  // -1 means that neither driver service is installed and 0 that no device is counted. A positive
  // count contradicts the failed search, so it is logged and treated like a missing adapter.
  const int drv = CheckUsbDriver();
  if (drv == -1) {
    g_Y6Comm.linkType = LINK_DNIERR;
  } else if (drv == 0) {
    g_Y6Comm.linkType = LINK_DDCERR;
  } else {
    LogPrint(0, "Y6Comm logical error.\n");
    g_Y6Comm.linkType = LINK_DDCERR;
  }
  LogPrint(0, "Y6Comm Y6USBDev Stus=%d, attach fail!\n", static_cast<int>(g_Y6Comm.linkType));
  return -1;
}

// Frees all handles, the chosen one included. linkType is left alone, so after a working link
// Y6Comm_GetLinkError gives 0 until Y6Comm_SetNoUsbAdapter changes it, unless the last FMV or SN
// read failed.
int Y6Comm_Detach() {
  if (g_Y6CommInstance == nullptr) {
    LogPrint(0, "Y6Comm intance already detached!\n");
    return -1;
  }
  for (auto*& slot : g_DisplayHandles) {
    if (slot != nullptr) MonComm_Free(slot);
    slot = nullptr;
  }
  g_Y6CommInstance = nullptr;
  g_Y6Comm.attached = 0;
  return 0;
}

uint32_t Y6Comm_GetLinkError() {
  if (g_Y6Comm.attached) return 0;
  uint32_t code = 0;
  switch (g_Y6Comm.linkType.load()) {
    case LINK_DNIERR: code = 0x200; break;
    case LINK_DDCERR: code = 0x100; break;
    default: code = 0; break;
  }
  // A failed FMV or SN read replaces the code from the link type instead of being added to it:
  // DNIERR plus a read error gives 0x300, not 0x500.
  if (g_Y6Comm.lastI2cError != 0) code = 0x300;
  return code;
}

// While a link is attached this does not show in Y6Comm_GetLinkError, which tests attached first,
// but Y6Comm_GetLinkName changes at once.
void Y6Comm_SetNoUsbAdapter() { g_Y6Comm.linkType = LINK_DDCERR; }

int Y6Comm_GetHWMode(uint32_t* out) {
  if (out != nullptr) *out = g_Y6Comm.currentMode;
  return 0;
}

void Y6Comm_GetLinkName(std::string& out) {
  switch (g_Y6Comm.linkType.load()) {
    case LINK_ISS: out = "ISS"; break;
    case LINK_IIC: out = "IIC"; break;
    case LINK_DNIERR: out = "DNIERR"; break;
    case LINK_DDCERR: out = "DDCERR"; break;
    default: out = "UNNO"; break;
  }
}

// The result goes into lastI2cError even when it is 0, so a good read clears an earlier error. On
// failure out becomes 0xFFFF, which the device layer treats as an unread version.
int Y6Comm_ReadFMV(uint32_t* out) {
  if (out == nullptr) return -1;
  Request();
  int r = tq_read_fmv(g_Y6CommInstance, A, out);
  Release();
  g_Y6Comm.lastI2cError = r;
  if (r != 0) *out = 0xFFFF;
  return r;
}

int Y6Comm_ReadSN(uint32_t* out) {
  if (out == nullptr) return -1;
  Request();
  int r = tq_read_sn(g_Y6CommInstance, A, out);
  Release();
  g_Y6Comm.lastI2cError = r;
  if (r != 0) *out = 0xFFFFFFFF;
  return r;
}

int Y6Comm_ReadEID(char* buffer, uint32_t capacity, uint32_t* length) {
  Request();
  const int r = tq_read_eid(g_Y6CommInstance, A, buffer, capacity, length);
  Release();
  return r;
}

int Y6Comm_ReadLDC(uint8_t* width, uint8_t* height, uint8_t* buffer) {
  Request();
  const int r = tq_read_ldc(g_Y6CommInstance, A, width, height, buffer);
  Release();
  return r;
}

// Puts back the access state found on entry instead of simply releasing. noted starts at 1, so if
// the query leaves it untouched the call ends released.
int Y6Comm_ReadL07(uint8_t* out) {
  uint8_t noted = 1;
  tq_get_host_access(g_Y6CommInstance, A, &noted);
  Request();
  const int r = tq_read_l07(g_Y6CommInstance, A, out);
  tq_host_access(g_Y6CommInstance, A, noted);
  return r;
}

int Y6Comm_SetFilm(int on) {
  Request();
  const int r = tq_set_film(g_Y6CommInstance, A, on);
  Release();
  return r;
}

// Always returns 0; a failed read shows as 0xFF in its own output, and either pointer may be null.
// The two helpers differ in convention: tq_read_mode gives 0 on success, tq_cmd gives the value 1
// here.
int Y6Comm_ReadRegStatus(uint8_t* mode, uint8_t* display) {
  Request();
  if (mode != nullptr && tq_read_mode(g_Y6CommInstance, A, mode) != 0) *mode = 0xFF;
  if (display != nullptr && tq_cmd(g_Y6CommInstance, A, 1, kRegDisplay, display, 1) != 1) *display = 0xFF;
  Release();
  return 0;
}

// Modes 0 and 2 need feature level 15 and are otherwise refused with -1 before anything is
// written. Mode 4 is sent as mode 1 with the extra flag set and is recorded as 1.
int Y6Comm_SetHWMode(int mode, uint8_t depth) {
  LogPrint(3, "%s: HWREG(MD:%d, DP:%d)\n", "Y6Comm_SetHWMode", mode, depth);
  Request();
  MonComm* h = g_Y6CommInstance;
  int r = 0;
  int recorded = 0;
  switch (mode) {
    case 0:
    case 2: {
      const int level = Y6Device_GetFeatureLevel();
      if (level != 15) {
        if (mode == 0)
          LogPrint(2, "Not supported 3D mode(U-D),%d\n", level);
        else
          LogPrint(0, "Not supported 3D mode(2D-Z),%d\n", level);
        r = -1;
        break;
      }
      r = tq_set_mode_ex(h, A, static_cast<uint8_t>(mode), false);
      // The display register gets the depth modulo 64, so 70 is written as 6. The outcome of this
      // write does not affect r.
      uint8_t d = static_cast<uint8_t>(depth % 64);
      tq_cmd(h, A, 2, kRegDisplay, &d, 1);
      recorded = mode;
      break;
    }
    case 1:
      r = tq_set_mode_ex(h, A, 1, false);
      recorded = 1;
      break;
    case 3:
      r = tq_set_mode(h, A, 3);
      recorded = 3;
      break;
    case 4:
      r = tq_set_mode_ex(h, A, 1, true);
      recorded = 1;
      break;
    default:
      r = 0;
      recorded = 0;
      break;
  }
  // Only a mode the device took is recorded: a refused one would freeze the
  // weaving and show in the status words as if it were set.
  if (r == 0) {
    g_HwModeWord = static_cast<uint32_t>(recorded);
    g_Y6Comm.currentMode = static_cast<uint8_t>(recorded);
  }
  Release();
  LogPrint(3, "%s <<<< EXIT\n", "Y6Comm_SetHWMode");
  return r;
}

// Returns -1 for null and -2 while mode 0 or 2 is recorded without feature level 15; neither
// touches the device. The view is rounded with floor(v + 0.5), so 2.5 becomes 3 and -2.5 becomes
// -2.
int Y6HWRefresh(const IwdtData* values) {
  if (values == nullptr) return -1;
  if (Y6Device_GetFeatureLevel() != 15) {
    const uint32_t m = g_HwModeWord;
    if (m == 0 || m == 2) return -2;
  }
  DevClock& clock = GetDevClock();
  const uint64_t start = clock.NowMs();
  // Host access stays held after the refresh; the next bracketed call releases it.
  Request();
  // Nearest view, halves up: negative views round the same way as positive ones.
  const float view = static_cast<float>(std::floor(static_cast<double>(values->view) + 0.5));
  const int r = tq_refresh(g_Y6CommInstance, A, values->slant, values->pitch, view, g_Y6Comm.currentMode);
  // The logged figure is the average over all calls so far, not over the last thousand: 2500 ms
  // after 1000 calls prints 2.50.
  g_refreshTotalMs += clock.NowMs() - start;
  if (++g_refreshCalls % 1000 == 0)
    LogPrint(3, "Y6HWRefresh data about %4.2f ms\n", static_cast<double>(g_refreshTotalMs) / g_refreshCalls);
  return r;
}

void UpdatePlatformIdx(int32_t linkType) {
  DWORD old = 0;
  // An unreadable value becomes 0xFFFFFFFF, which matches no link type, so the write below takes
  // place. Equal values return early and spare the registry a write.
  if (RegReadDword(HKEY_LOCAL_MACHINE, kPlatformKey, "DisplayIndex", &old) != ERROR_SUCCESS) old = 0xFFFFFFFF;
  if (old == static_cast<DWORD>(linkType)) return;
  RegWriteDword(HKEY_LOCAL_MACHINE, kPlatformKey, "DisplayIndex", static_cast<DWORD>(linkType));
  LogPrint(1, "%s:(%d - %d)\n", "UpdatePlatformIdx", static_cast<int>(old), static_cast<int>(linkType));
}

// Returns -1 when neither service has a Start value, otherwise the first Count that can be read,
// or 0 when there is none.
int CheckUsbDriver() {
  DWORD v = 0;
  const bool ch341 = RegReadDword(HKEY_LOCAL_MACHINE, kCh341Service, "Start", &v) == ERROR_SUCCESS;
  const bool usbser = RegReadDword(HKEY_LOCAL_MACHINE, kUsbserService, "Start", &v) == ERROR_SUCCESS;
  if (!ch341 && !usbser) return -1;
  DWORD count = 0;
  if (RegReadDword(HKEY_LOCAL_MACHINE, kCh341Enum, "Count", &count) == ERROR_SUCCESS) return static_cast<int>(count);
  if (RegReadDword(HKEY_LOCAL_MACHINE, kUsbserEnum, "Count", &count) == ERROR_SUCCESS) return static_cast<int>(count);
  return 0;
}
