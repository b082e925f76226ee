// Calls of the display control into components that come later. Each is
// defined in pending_device.cpp doing the least, until its component lands.
#pragma once

#include <cstdint>

#include "display/device/hwifc_types.h"

// Calibration: the device's EID checked and applied (256-byte buffer).
int CheckEid(char* eid);
// Calibration values and EID text from the settings file.
int check_params_in_files(uint32_t serialNumber, char* keyPath, int mode, char* eid);
// The PC's UUID text (128-byte buffer, may be null): its length, or -1.
int GetPcUuid(char* uuid);
// Calibration of platform 3 from the player file: 0 stored, -1.
int LoadPlayerIni();
