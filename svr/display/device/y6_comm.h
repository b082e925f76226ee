// The link to the Y6 display controller: finds the USB adapter it is reached
// through, keeps the chosen transport handle, records the adapter in the
// registry value DisplayIndex, tells why no link could be made, and offers
// the device operations as single calls bracketed by the host-access
// handshake. Runs on the hardware-interface thread, except
// Y6Comm_SetNoUsbAdapter (hidden-window thread) and the atomic readers.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "display/device/mon_comm.h"

enum Y6LinkType : int32_t {
  LINK_ISS = 1,
  LINK_IIC = 2,
  LINK_DNIERR = 3,
  LINK_DDCERR = 4,
};

struct Y6CommState {
  std::atomic<int32_t> attached;
  std::atomic<int32_t> displayCount;
  std::atomic<int32_t> linkType;
  std::atomic<int32_t> lastI2cError;
  std::atomic<uint8_t> currentMode;
};

extern Y6CommState g_Y6Comm;
extern MonComm* g_DisplayHandles[kMonCommMaxSlots];
extern MonComm* g_Y6CommInstance;
extern std::atomic<uint32_t> g_HwModeWord;

constexpr const char* kPlatformKey = "SOFTWARE\\NOVIQ\\Platform";

int Y6Comm_Attach();
int Y6Comm_Detach();
uint32_t Y6Comm_GetLinkError();
void Y6Comm_SetNoUsbAdapter();
int Y6Comm_GetHWMode(uint32_t* out);
void Y6Comm_GetLinkName(std::string& out);
int Y6Comm_ReadFMV(uint32_t* out);
int Y6Comm_ReadSN(uint32_t* out);
int Y6Comm_ReadEID(char* buffer, uint32_t capacity, uint32_t* length);
int Y6Comm_ReadLDC(uint8_t* width, uint8_t* height, uint8_t* buffer);
int Y6Comm_ReadL07(uint8_t* out);
int Y6Comm_SetFilm(int on);
int Y6Comm_ReadRegStatus(uint8_t* mode, uint8_t* display);
int Y6Comm_SetHWMode(int mode, uint8_t depth);
struct IwdtData;
int Y6HWRefresh(const IwdtData* values);
void UpdatePlatformIdx(int32_t linkType);
int CheckUsbDriver();

// Tests only: the state of a fresh process (no link, mode 3).
void Y6Comm_ResetForTest();
