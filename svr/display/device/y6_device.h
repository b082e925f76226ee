// The Y6 display controller as the service sees it: link and device state,
// readiness, calibration, the status word, and the handlers the
// hardware-interface thread runs for each request.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>

#include "display/device/hwifc_types.h"

struct Y6DeviceState {
  std::atomic<int32_t> linkState;    // 0 never attached, 1 attached, 2 detached
  std::atomic<int32_t> deviceState;  // the same for the device behind the link
  std::atomic<int32_t> ready;
  std::atomic<uint8_t> factoryDataInvalid;
  std::atomic<int32_t> detachedByUsb;
  std::atomic<uint32_t> firmwareVersion;
  std::atomic<uint32_t> serialNumber;
};

extern Y6DeviceState g_Y6Device;
extern std::atomic<int32_t> g_DeviceAttachWanted;
extern std::atomic<int32_t> g_AttachFailCount;
extern std::atomic<int32_t> g_EtStatusCode;
extern std::atomic<float> g_ViewOffset;
extern uint64_t g_3DOnStart;
extern uint64_t g_3DOnTotal;

constexpr uint32_t CMD_SWITCH_MODE = 0x1001;
constexpr uint32_t CMD_SWITCH_FILM = 0x1002;

int Y6Device_Reset();
int Y6Device_IsReady();
bool Y6Device_NeedReadyCheck();
void Y6Device_SetEtStatus(int code);
int Y6Device_GetStatus(uint32_t* out);
int Y6Device_GetFeatureLevel();
void Init_default_status(int ok);
void Y6Device_SetModeStatus(uint8_t mode, uint8_t display);
int Y6Device_ReadRegStatus(SwitchModeRecord* record);
int LoadOffset();
int Y6Device_LoadFactoryData(uint32_t serialNumber);
// The encrypted factory file S%08x.ini in folder: 0, or -1 when it could not be made or written.
int Y6Device_WriteFactoryFile(uint32_t sn, const char* eid, uint8_t l07, uint8_t width, uint8_t height,
                              const uint8_t* ldc, const char* uuid, const std::filesystem::path& folder);

int Y6Device_Attach();
int Y6Device_Detach(int byUsb);
int Y6Device_ResumeCheck();
int Y6Device_ReadyCheck();
int Y6Device_DisplayChanged(int on);
int Y6Device_SwitchCmd(uint32_t cmd, const void* mailbox);
int Y6Device_SwitchMode(const SwitchModeRecord* record);
int Y6Device_Refresh(const IwdtData* values, uint32_t count);
