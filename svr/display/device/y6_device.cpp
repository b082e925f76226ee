/*
 * Runs the life cycle of the display device on top of the link layer: attach, ready check, mode
 * and film switching, refresh and detach. linkState and deviceState are 0 before first use, 1 when
 * attached and 2 after a failure or detach, while ready is set only by the ready check. That check
 * reads firmware and serial number, loads the factory data and puts the device into mode 3; mode
 * switches are refused until it has succeeded. Results are published in status words shared with
 * other parts of the program, each group under its own lock.
 */
#include "display/device/y6_device.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/log.h"
#include "core/broadcast.h"
#include "core/state_store.h"
#include "core/statistics.h"
#include "display/device/dev_clock.h"
#include "display/device/hwifc.h"
#include "display/calib/calib_eid.h"
#include "display/calib/calib_files.h"
#include "display/calib/pc_uuid.h"
#include "display/device/y6_comm.h"
#include "display/device/y6_regs.h"
#include "display/device/y6_settings.h"

Y6DeviceState g_Y6Device;
std::atomic<int32_t> g_DeviceAttachWanted{0};
std::atomic<int32_t> g_AttachFailCount{0};
std::atomic<int32_t> g_EtStatusCode{0};
std::atomic<float> g_ViewOffset{0.0f};
// Milliseconds; 0 means that no film-on period is being timed.
uint64_t g_3DOnStart = 0;
uint64_t g_3DOnTotal = 0;

namespace {

using Guard = std::lock_guard<CritSec>;

// The same values that Y6Comm_ReadFMV and Y6Comm_ReadSN store when a read fails; the two places
// have to stay in step.
constexpr uint32_t kFirmwareUnread = 0xFFFF;
constexpr uint32_t kSerialUnread = 0xFFFFFFFF;
// Y6Device_GetStatus compares against 0x1110, one below this, so both limits must change together.
constexpr uint32_t kMinFirmware = 0x1111;
// 30 minutes in milliseconds.
constexpr uint64_t k3DReportMs = 1800000;

uint64_t g_lastRateTick = 0;

void SetRuntimeSerial(uint32_t sn) {
  Guard lock(g_csRuntime);
  g_RuntimeState.deviceSerial = sn;
}

}  // namespace

// factoryDataInvalid starts at 1, so Y6Device_SwitchMode refuses work until factory data has been
// accepted.
int Y6Device_Reset() {
  g_Y6Device.linkState = 0;
  g_Y6Device.deviceState = 0;
  g_Y6Device.ready = 0;
  g_Y6Device.factoryDataInvalid = 1;
  g_Y6Device.detachedByUsb = 0;
  g_Y6Device.firmwareVersion = 0;
  g_Y6Device.serialNumber = 0;
  return 0;
}

int Y6Device_IsReady() { return g_Y6Device.ready; }

// Stays true after a failed attach as well, because Y6Device_ReadyCheck is what counts the
// failures and forces another attempt.
bool Y6Device_NeedReadyCheck() { return g_DeviceAttachWanted != 0 && g_Y6Device.ready == 0; }

// Code 255 is logged but not stored, so the code before it stays in the device status.
void Y6Device_SetEtStatus(int code) {
  if (code != 255) g_EtStatusCode = code;
  LogPrint(2, "ET status = 0x%x\n", static_cast<unsigned>(code));
}

// Builds the word from the mode in bits 0-7, the link error, the read state, the factory-data flag
// and the ET code in bits 16-18. Mode 3 with a good link, unread firmware, invalid factory data
// and ET code 2 gives 0x25003.
int Y6Device_GetStatus(uint32_t* out) {
  uint32_t mode = 0;
  Y6Comm_GetHWMode(&mode);
  uint32_t status = mode & 0xFF;
  const uint32_t link = Y6Comm_GetLinkError();
  status |= link;
  if (link == 0 && g_Y6Device.ready == 0) {
    const uint32_t fw = g_Y6Device.firmwareVersion;
    const uint32_t sn = g_Y6Device.serialNumber;
    // The unread marker 0xFFFF needs its own test because it lies above the minimum version.
    // Firmware is judged first, so a serial number problem shows only once the firmware is
    // acceptable.
    if (fw == kFirmwareUnread || fw <= 0x1110)
      status |= 0x1000;
    else if (sn == 0 || sn == kSerialUnread)
      status |= 0x1800;
  }
  if (g_Y6Device.factoryDataInvalid) status |= 0x4000;
  const int32_t et = g_EtStatusCode;
  if (et != 0) status |= (static_cast<uint32_t>(et) & 7u) << 16;
  if (out != nullptr) *out = status;
  LogPrint(2, "Y6Device Status = 0x%08X\n", status);
  return 0;
}

// The level sits in the upper 16 bits, where Init_default_status puts it.
int Y6Device_GetFeatureLevel() {
  Guard lock(g_csFeatureStatus);
  return static_cast<int>(g_FeatureStatus >> 16);
}

// Writes the shared status for a working (ok) or a lost device. firmwareVersion has to be set
// before the call, since its low byte chooses the level: 0x1211 gives 10, 0x1212 gives 15. The
// locks are taken one after another and never nested, so no lock order has to be kept here, but a
// reader can see some words updated before others.
void Init_default_status(int ok) {
  const uint32_t level = (g_Y6Device.firmwareVersion & 0xFF) == 0x11 ? 0xA : 0xF;
  {
    Guard lock(g_csFeatureStatus);
    // Only bits 8-11 survive. With those at zero, level 10 gives 0x000A1022.
    g_FeatureStatus = (g_FeatureStatus & 0x00000F00u) | 0x2u | 0x20u | 0x1000u | (level << 16);
  }
  {
    Guard lock(g_csPlatformStatus);
    if (ok)
      g_PlatformStatus = static_cast<uint16_t>(g_PlatformStatus & ~1u);
    else
      g_PlatformStatus = static_cast<uint16_t>(g_PlatformStatus | 1u);
  }
  {
    Guard lock(g_csStatusWords);
    // Starting from zero, ok gives 0x00000300 and a lost device 0x003FFF01. The ok branch leaves
    // bits 16-23 alone, so a display value read from the device just before is kept.
    uint32_t& w = g_StatusWords.word[SW_STATUS_0];
    if (ok)
      w = (w & ~0x0000FF0Fu) | (3u << 8);
    else
      w = (w & ~0x00FFFF0Fu) | 1u | (0xFFu << 8) | (0x3Fu << 16);
  }
  {
    Guard lock(g_csPlatform);
    if (ok)
      g_PlatformSelection.deviceFlags &= ~DEVICE_FLAG_NO_REFRESH;
    else
      g_PlatformSelection.deviceFlags |= DEVICE_FLAG_NO_REFRESH;
  }
  LogPrint(2, "%s:%d\n", "Init_default_status", ok);
}

// Mode goes to bits 8-15 and display to bits 16-23: mode 3 with display 0x20 gives 0x00200300. The
// other bits are kept.
void Y6Device_SetModeStatus(uint8_t mode, uint8_t display) {
  Guard lock(g_csStatusWords);
  uint32_t& w = g_StatusWords.word[SW_STATUS_0];
  w = (w & ~0x00FFFF00u) | (uint32_t{mode} << 8) | (uint32_t{display} << 16);
}

// Tries twice to get both registers, with 0xFF standing for a failed read. The status word takes
// the markers too, but the record is changed only for values that were read. Returns -1 if either
// is still 0xFF.
int Y6Device_ReadRegStatus(SwitchModeRecord* record) {
  uint8_t mode = 0xFF, display = 0xFF;
  for (int i = 0; i < 2; ++i) {
    mode = 0xFF;
    display = 0xFF;
    Y6Comm_ReadRegStatus(&mode, &display);
    if (mode < 0xFF && display < 0xFF) break;
  }
  Y6Device_SetModeStatus(mode, display);
  if (record != nullptr) {
    if (mode < 0xFF) record->mode = mode;
    if (display < 0xFF) record->focusDepth = display;
  }
  LogPrint(1, "Y6 Register status [M:0x%x; D:0x%x]\n", mode, display);
  return (mode == 0xFF || display == 0xFF) ? -1 : 0;
}

// A missing text keeps the offset already in use, while text that is not a number gives 0. NaN and
// infinity are replaced by 0 because they would turn the view of every later refresh into NaN.
int LoadOffset() {
  char text[65] = {};
  if (!ReadViewOffsetText(text, 64)) {
    LogPrint(2, "Can't find offset\n");
    return 0;
  }
  const float v = std::strtof(text, nullptr);
  g_ViewOffset = std::isfinite(v) ? v : 0.0f;
  LogPrint(2, "offset:%f\n", static_cast<double>(g_ViewOffset.load()));
  return 0;
}

// Builds a text of key=value lines, encrypts it with AES, encodes the result as Base64 and writes
// it to folder, which must already exist. Serial number 0x1234 gives S00001234.ini, and an
// existing file of that name is replaced. Returns 0 on success, else -1.
int Y6Device_WriteFactoryFile(uint32_t sn, const char* eid, uint8_t l07, uint8_t width, uint8_t height,
                              const uint8_t* ldc, const char* uuid, const std::filesystem::path& folder) {
  // The image holds at most 1980 bytes, whatever width x height says.
  const size_t n = std::min<size_t>(size_t{width} * height, kLdcImageBytes);
  std::vector<char> ldc64(Base64EncodedSize(n));
  if (Base64Encode(ldc, n, ldc64.data(), ldc64.size()) < 0) return -1;
  std::string text;
  char head[64];
  std::snprintf(head, sizeof head, "SN=%08x\n", sn);
  text += head;
  text += "EID=";
  text += eid;
  std::snprintf(head, sizeof head, "\n107=%d\nLCDWIDTH=%d\nLDCHEIGHT=%d\n", l07, width, height);
  text += head;
  text += "UUID=";
  text += uuid;
  text += "\nLDCDATA=";
  text += ldc64.data();
  text += "\n";
  std::vector<unsigned char> cipher(AesEncryptedSize(text.size()));
  if (!AesEncrypt(text.c_str(), FactoryAesKey(), FactoryAesIv(), cipher.data(), cipher.size())) return -1;
  std::vector<char> out(Base64EncodedSize(cipher.size()));
  const int len = Base64Encode(cipher.data(), cipher.size(), out.data(), out.size());
  if (len < 0) return -1;
  char name[32];
  std::snprintf(name, sizeof name, "S%08x.ini", sn);
  std::ofstream f(folder / name, std::ios::binary | std::ios::trunc);
  if (!f) return -1;
  // Writes one byte more than the encoded length, so the file is len + 1 bytes long.
  f.write(out.data(), len + 1);
  // Closing flushes the buffer, so the stream test below also catches a write that fails only at
  // this point.
  f.close();
  return f ? 0 : -1;
}

// The EID alone decides factoryDataInvalid: it comes from CheckEid or, failing that, from the
// parameter files. Once it is accepted, a failed L07 or LDC read still returns 0 and merely skips
// the file, and a failed save returns -1 without setting the flag again.
int Y6Device_LoadFactoryData(uint32_t serialNumber) {
  LogPrint(2, "%s SN=%x\n", "Y6Device_LoadFactoryData", serialNumber);
  char eid[256] = {};
  int r = CheckEid(eid);
  if (r == 0) {
    LogPrint(2, "CheckEID=%s.\n", eid);
  } else {
    // Wipes whatever the failed check may have left, so the fallback starts from an empty text.
    std::memset(eid, 0, sizeof eid);
    r = check_params_in_files(serialNumber, nullptr, 1, eid);
    LogPrint(2, "CheckEID NG, Check FileParam return:%d\n", r);
  }
  eid[sizeof eid - 1] = '\0';
  if (r != 0) {
    LogPrint(2, "CheckEID Failed!\n");
    g_Y6Device.factoryDataInvalid = 1;
    return -1;
  }
  g_Y6Device.factoryDataInvalid = 0;
  {
    Guard lock(g_csRuntime);
    // At most 127 characters and the NUL: the record holds 128 bytes.
    const size_t n = std::min(std::strlen(eid), sizeof g_RuntimeState.eidText - 1);
    std::memcpy(g_RuntimeState.eidText, eid, n);
    g_RuntimeState.eidText[n] = '\0';
  }
  char uuid[130] = {};
  GetPcUuid(uuid);
  uuid[sizeof uuid - 1] = '\0';
  LogPrint(2, "UUID=%s, len=%d\n", uuid, static_cast<int>(std::strlen(uuid)));
  uint8_t l07 = 0;
  if (Y6Comm_ReadL07(&l07) != 0) {
    LogPrint(2, "Read l07 Failed!\n");
    return 0;
  }
  uint8_t width = 0, height = 0;
  std::vector<uint8_t> ldc(kLdcImageBytes);
  if (Y6Comm_ReadLDC(&width, &height, ldc.data()) != 0) {
    LogPrint(2, "Load LDC %dX%d failed.\n", width, height);
    return 0;
  }
  LogPrint(2, "Load LDC %dX%d done.\n", width, height);
  // An image without size or a machine without a UUID writes no file, yet still counts as success.
  if (width > 0 && height > 0 && uuid[0] != '\0') {
    // The folder is relative, so the file lands under the current working directory of the
    // process.
    if (Y6Device_WriteFactoryFile(serialNumber, eid, l07, width, height, ldc.data(), uuid, "config") != 0) {
      LogPrint(0, "Save factory file failed, EVF=%d\n", g_Y6Device.factoryDataInvalid.load());
      return -1;
    }
  }
  LogPrint(1, "Save factory done, EVF=%d\n", g_Y6Device.factoryDataInvalid.load());
  return 0;
}

// Returns -1 without a link, 1 when the device was freshly attached, and 0 both when it already
// was and when its registers could not be read; callers must look at deviceState to tell the last
// two apart. Clearing ready first means that Y6Device_ReadyCheck has to run again after each call.
int Y6Device_Attach() {
  g_DeviceAttachWanted = 1;
  g_Y6Device.ready = 0;
  if (g_Y6Device.linkState == 0) LogPrint(2, "Load Y6Comm for the first time.\n");
  if (g_Y6Device.linkState == 1) LogPrint(2, "Y6Comm already attached.\n");
  if (g_Y6Device.linkState == 0 || g_Y6Device.linkState == 2) {
    if (Y6Comm_Attach() != 0) {
      LogPrint(1, "Y6Comm attach ERR!\n");
      g_Y6Device.linkState = 2;
    } else {
      LogPrint(2, "Y6Comm is attached.\n");
      g_Y6Device.linkState = 1;
    }
  }
  if (g_Y6Device.linkState != 1) {
    g_Y6Device.deviceState = 2;
    LogPrint(1, "Y6Comm attach failed.\n");
    return -1;
  }
  LogPrint(2, "Y6Comm attached OK.\n");
  if (g_Y6Device.deviceState == 0) LogPrint(2, "Load Y6Device for the first time.\n");
  if (g_Y6Device.deviceState == 1) {
    LogPrint(2, "Y6Device already attached.\n");
    return 0;
  }
  uint32_t fw = 0, sn = 0;
  bool ok = true;
  // A failure here does not stop the serial number from being read; both results are stored and
  // either failure marks the device as not attached.
  if (Y6Comm_ReadFMV(&fw) != 0) {
    LogPrint(2, "Y6Device Read FMV[%x] IICERR\n", fw);
    ok = false;
  }
  g_Y6Device.firmwareVersion = fw;
  if (Y6Comm_ReadSN(&sn) != 0) {
    LogPrint(2, "Y6Device READ SN[%X] IICERR.\n", sn);
    ok = false;
  }
  g_Y6Device.serialNumber = sn;
  g_Y6Device.deviceState = ok ? 1 : 2;
  if (!ok) {
    // Marked unread even if only the serial number failed. This has to precede
    // Init_default_status, which derives the feature level from it.
    g_Y6Device.firmwareVersion = kFirmwareUnread;
    SetRuntimeSerial(kSerialUnread);
    Init_default_status(0);
    LogPrint(0, "Y6Device attach failed!\n");
    return 0;
  }
  g_Y6Device.detachedByUsb = 0;
  Y6Comm_SetHWMode(3, 0);
  Y6Comm_SetFilm(0);
  Y6Device_ReadRegStatus(nullptr);
  LogPrint(1, "Y6Device attached [%08X] with 2D mode.\n", sn);
  // Comes after the register read on purpose: it sets the mode byte to 3 but keeps the display
  // byte just read.
  Init_default_status(1);
  return 1;
}

// Clears the wish to attach, so Y6Device_NeedReadyCheck turns false until an attach or resume sets
// it again. A device already in state 2 skips the status update, but the link is still closed if
// it is open.
int Y6Device_Detach(int byUsb) {
  g_DeviceAttachWanted = 0;
  LogPrint(2, "Y6Device detach y6stus=%d, byusb=%d\n", g_Y6Device.deviceState.load(),
           g_Y6Device.detachedByUsb.load());
  if (g_Y6Device.deviceState != 2) {
    g_Y6Device.deviceState = 2;
    g_Y6Device.ready = 0;
    g_Y6Device.firmwareVersion = kFirmwareUnread;
    SetRuntimeSerial(kSerialUnread);
    Init_default_status(0);
  }
  // The first nonzero reason stays: a later detach with byUsb 0 cannot hide that the adapter was
  // unplugged, which Y6Device_ResumeCheck relies on.
  if (g_Y6Device.detachedByUsb == 0) g_Y6Device.detachedByUsb = byUsb;
  switch (g_Y6Device.linkState.load()) {
    case 0:
      LogPrint(2, "Detach Y6Comm for the first time?\n");
      LogPrint(2, "Y6Comm already detached.\n");
      break;
    case 1:
      if (Y6Comm_Detach() != 0)
        LogPrint(0, "Y6Comm instance NOT exist!\n");
      else
        LogPrint(1, "Y6Device is detached.\n");
      // Set even when no instance existed, so the next Y6Device_Attach opens the link again.
      g_Y6Device.linkState = 2;
      break;
    default:
      LogPrint(2, "Y6Comm already detached.\n");
      break;
  }
  LogPrint(2, "Y6Device is detached byUSB=%d.\n", g_Y6Device.detachedByUsb.load());
  return 0;
}

// With the link up, the device is only marked attached and not ready; the registers are read later
// by Y6Device_ReadyCheck. With the link down, it attaches only if the adapter was not unplugged.
int Y6Device_ResumeCheck() {
  LogPrint(2, "%s\n", "Y6Device_ResumeCheck");
  if (g_Y6Device.linkState == 1) {
    LogPrint(2, "ResumeCheck usb attached.\n");
    if (g_Y6Device.deviceState != 1) {
      LogPrint(2, "ResumeCheck Y6Device NOT attached.\n");
      g_Y6Device.deviceState = 1;
      g_Y6Device.ready = 0;
    }
  } else {
    LogPrint(2, "ResumeCheck USB NOT attached, wait usb plugin, byusb=%d\n", g_Y6Device.detachedByUsb.load());
    if (g_Y6Device.detachedByUsb == 0) {
      Y6Device_Attach();
      g_Y6Device.detachedByUsb = 0;
    }
  }
  // Needed on every path, since a detach cleared it and no ready check would be asked for
  // otherwise.
  g_DeviceAttachWanted = 1;
  return 0;
}

// Always returns 0; the outcome is in ready. A failed read leaves ready at 0 and stores the value,
// so the next call tries again and Y6Device_GetStatus can name the cause.
int Y6Device_ReadyCheck() {
  if (g_Y6Device.deviceState != 1) {
    LogPrint(3, "Y6Device ReadyCheck fail count %d, link %d, device %d\n", g_AttachFailCount.load(),
             g_Y6Device.linkState.load(), g_Y6Device.deviceState.load());
    const int count = ++g_AttachFailCount;
    // Every fifth failure forces an attach: at 5, 10, 15, 20 and so on. The extra steps at 10 and
    // 15 happen once per series, because the counter returns to 0 only when the device gets ready.
    if (count % 5 == 0) {
      if (count == 10) {
        AddStatAction("ATTACH", "FORCE");
        if (GetDispInfoPending() != 0) Update_CIS_DispInfo(1);
      }
      if (count == 15) ReportDeviceException();
      HWIFC_ForceAttach();
    }
    return 0;
  }
  if (g_Y6Device.ready) {
    LogPrint(2, "Y6Device already ready.\n");
    return 0;
  }
  uint32_t fw = 0, sn = 0;
  if (Y6Comm_ReadFMV(&fw) != 0 || fw < kMinFirmware) {
    LogPrint(2, "Y6Device ReadyCheck FMV[%x] failed.\n", fw);
    LogPrint(1, "Y6Device firmware 0x%x not ready.\n", fw);
    g_Y6Device.firmwareVersion = fw;
    g_Y6Device.ready = 0;
    return 0;
  }
  g_Y6Device.firmwareVersion = fw;
  if (Y6Comm_ReadSN(&sn) != 0) {
    LogPrint(2, "Y6Device ReadyCheck SN[%X] failed.\n", sn);
    g_Y6Device.serialNumber = sn;
    g_Y6Device.ready = 0;
    return 0;
  }
  g_Y6Device.serialNumber = sn;
  {
    // Serial number and firmware version change under one lock, so a reader holding it sees a
    // matching pair.
    Guard lock(g_csRuntime);
    g_RuntimeState.deviceSerial = sn;
    g_RuntimeState.firmwareVersion = fw;
  }
  LogPrint(2, "Y6Device SN=%08X FMV=%04X\n", sn, fw);
  // Set before the factory data is loaded. Y6Device_SwitchMode therefore tests factoryDataInvalid
  // as well as ready.
  g_Y6Device.ready = 1;
  int platform = 0;
  {
    Guard lock(g_csPlatform);
    platform = g_PlatformSelection.curPlatformIdx;
  }
  if (platform == 3) {
    if (LoadPlayerIni() != 0) g_Y6Device.factoryDataInvalid = 1;
  } else {
    Y6Device_LoadFactoryData(sn);
  }
  LoadOffset();
  Y6Comm_SetHWMode(3, 0);
  Y6Comm_SetFilm(0);
  Init_default_status(1);
  LogPrint(1, "Y6Device ready FMV=%04X SN=%08X ready=%d\n", fw, sn, g_Y6Device.ready.load());
  g_AttachFailCount = 0;
  Update_CIS_DispInfo(0);
  return 0;
}

// For on, the old link is dropped first so that the resume opens a new one after the pause. The
// call blocks its thread for 2.5 seconds.
int Y6Device_DisplayChanged(int on) {
  LogPrint(2, "Y6Device DISPLAY changed: %d\n", on);
  if (on) {
    if (g_Y6Device.deviceState != 2) Y6Device_Detach(0);
    GetDevClock().SleepMs(2500);
    Y6Device_ResumeCheck();
  } else {
    Y6Device_Detach(0);
  }
  return 0;
}

// Returns -1 without touching the device unless it is ready and has valid factory data; otherwise
// returns the result of Y6Comm_SetHWMode.
int Y6Device_SwitchMode(const SwitchModeRecord* record) {
  if (record == nullptr) return -1;
  if (g_Y6Device.ready != 1 || g_Y6Device.factoryDataInvalid != 0) {
    LogPrint(1, "Y6Device Exception can't switch mode!\n");
    return -1;
  }
  // Works on a copy because the reply needs a status field filled in and the caller's record is
  // const.
  SwitchModeRecord copy = *record;
  // Only the low byte of the depth is used: 0x146 becomes 0x46.
  const uint8_t depth = static_cast<uint8_t>(copy.focusDepth & 0xFF);
  const int r = Y6Comm_SetHWMode(copy.hwMode, depth);
  LogPrint(1, "Y6Device switch mode (C:%d H:%d D=%d) R:%d.\n", copy.mode, copy.hwMode, depth, r);
  // Indexed by hwMode, so entries must stay in mode order and the range test must match their
  // number. Mode 1 from client type 2 is counted as SBS_2, whether or not the device took it.
  static const char* const kPrefix[] = {"TB_", "SBS_", "2DZ_", "2D2_", "3D2_"};
  if (copy.hwMode >= 0 && copy.hwMode <= 4)
    AddStatAction("SWMD", std::string(kPrefix[copy.hwMode]) + std::to_string(copy.clientType));
  // The status words show what the device holds, not a refused request: after
  // a refusal the applied mode and the depth recorded before.
  if (r == 0) {
    Y6Device_SetModeStatus(static_cast<uint8_t>(copy.hwMode), depth);
  } else {
    uint32_t applied = 0;
    Y6Comm_GetHWMode(&applied);
    // Taken after the mode has been fetched and held to the end of this block. Only the mode byte
    // is replaced.
    Guard lock(g_csStatusWords);
    uint32_t& w = g_StatusWords.word[SW_STATUS_0];
    w = (w & ~0x0000FF00u) | ((applied & 0xFFu) << 8);
  }
  if (copy.replySocket != 0) {
    copy.status = r != 0 ? 2 : 1;
    PostModeReply(&copy);
  }
  return r;
}

// The type behind mailbox depends on cmd: a SwitchModeRecord for a mode switch, an int32_t for the
// film. Commands are dropped with 0 while the device is not attached.
int Y6Device_SwitchCmd(uint32_t cmd, const void* mailbox) {
  LogPrint(2, "Y6Device recv SWITCH cmd = %d\n", static_cast<int>(cmd));
  if (g_Y6Device.deviceState != 1) {
    LogPrint(1, "Y6Device NOT attached, while recv cmd = %d\n", static_cast<int>(cmd));
    return 0;
  }
  if (cmd == CMD_SWITCH_MODE) return Y6Device_SwitchMode(static_cast<const SwitchModeRecord*>(mailbox));
  if (cmd == CMD_SWITCH_FILM && mailbox != nullptr) {
    const int32_t v = *static_cast<const int32_t*>(mailbox);
    Y6Comm_SetFilm(v);
    const uint64_t now = GetDevClock().NowMs();
    if (v != 0) {
      g_3DOnStart = now;
    } else {
      // Film off without a running period adds 0 ms, instead of counting from the clock's zero.
      if (g_3DOnStart == 0) g_3DOnStart = now;
      g_3DOnTotal += now - g_3DOnStart;
      g_3DOnStart = 0;
      // Short periods add up until they pass the limit. A total of 1900500 ms is reported as 1900
      // s, and the remaining 500 ms are dropped with the reset.
      if (g_3DOnTotal > k3DReportMs) {
        Increase3DTime(static_cast<uint32_t>(g_3DOnTotal / 1000));
        g_3DOnTotal = 0;
      }
    }
    LogPrint(2, "SWITCH Film:%d DONE.\n", v);
  }
  return 0;
}

// Always returns 0, whatever Y6HWRefresh answers. The rate in the log holds only if count rises by
// one per call, since it assumes 1000 refreshes between two log lines.
int Y6Device_Refresh(const IwdtData* values, uint32_t count) {
  if (values == nullptr) return 0;
  if (g_Y6Device.deviceState != 1) {
    LogPrint(1, "Y6Device NOT attached, while request refresh data\n");
    return 0;
  }
  IwdtData copy = *values;
  // The offset is applied to a copy, so the caller's values stay as they are. fmod keeps the sign:
  // 27.5 + 1.0 gives 0.5, while -1.5 stays -1.5.
  copy.view = std::fmod(copy.view + g_ViewOffset.load(), 28.0f);
  Y6HWRefresh(&copy);
  if (count % 1000 == 0) {
    const uint64_t now = GetDevClock().NowMs();
    // 1000 refreshes in 16000 ms give 1000000 / 16000 = 62 fps, with the fraction cut off.
    const uint64_t elapsed = now - g_lastRateTick;
    // No millisecond passed: report the rate as 0 rather than divide by it.
    const int rate = elapsed > 0 ? static_cast<int>(1000000 / elapsed) : 0;
    g_lastRateTick = now;
    LogPrint(3, "Y6Device IWDT updated %dfps@%d (%-6.4f, %-6.4f, %-6.4f)\n", rate, static_cast<int>(count),
             static_cast<double>(copy.slant), static_cast<double>(copy.pitch), static_cast<double>(copy.view));
  }
  return 0;
}
