// Client requests that read and change the weaving calibration values: the
// dual-camera set, the display peer's default-parameter offsets in the
// registry, and the set of the current platform and module pair. Each handler
// takes a copy of the message and the requesting connection, answers it
// (registered connections only) and returns 0.
#pragma once

#include <json/json.h>

#include "core/client_table.h"

// Registry key of the display peer's default-parameter offsets (HKLM).
constexpr const char* DEFAULT_PARAMS_OFFSET_KEY = "SOFTWARE\\NOVIQ\\DefaultParamsOffset\\PF2\\ET2";
// Each offset value is this whole zeroed text buffer.
constexpr unsigned DEFAULT_PARAMS_OFFSET_BYTES = 128;
// OPTION of a 59 that the dual-camera set accepts.
constexpr unsigned DUALCAMERA_PARAMS_OPTION = 0x30002;

int OnSetDualCameraParams(Json::Value msg, ConnId socket);     // 59 -> 60
int OnSetDefaultParamsOffset(Json::Value msg, ConnId socket);  // 93 -> 94
int OnGetDefaultParamsOffset(Json::Value msg, ConnId socket);  // 95 -> 96
int OnSetWeaveParams(Json::Value msg, ConnId socket);          // 101 -> 102
int OnGetWeaveParams(Json::Value msg, ConnId socket);          // 103 -> 104
