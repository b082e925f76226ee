// Calibration values from files of the installation folder: the encrypted
// settings file config/svr_reg.ini (key path and records by serial number)
// and the dual-camera module's DualCamera/player.ini.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr int kKeyPathBufferSize = 200;

// Mode 0: 0 and the key path (1 to 199 characters) copied into keyPath, else
// -1. Other modes: the record of serialNumber ("%08X") gets its EID text in
// eid (256 bytes) and is stored under the key path; StoreEtOption's result,
// or -1 when there is no such record or no usable key path. Both modes: -1
// when the file cannot be opened, -2 when it is not base64.
int check_params_in_files(uint32_t serialNumber, char* keyPath, int mode, char* eid);
// The player file's eight values stored under Eyetrack\DualCamera; clears the
// device's factory-data flag. 0, or -1 (flag set).
int LoadPlayerIni();
// The non-empty pieces of text between runs of delimiter characters.
std::vector<std::string> SplitString(const std::string& text, const std::string& delimiters);
