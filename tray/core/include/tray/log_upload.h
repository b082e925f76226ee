#pragma once
// The log uploads of the four programs that log, on the schedules a remote
// debug word sets: one byte per program (0 starter, 1 service, 2 tray,
// 3 eye-tracker bridge), in each bits 0-2 a level, bits 4-6 the upload mode
// and bit 7 "apply".
#include <cstdint>
#include <string>

#include "platform/clock.h"

namespace tray {

enum class LogUpload : unsigned { Daemon = 0, Service = 1, Tray = 2, EyeTrack = 3 };
constexpr unsigned kLogUploadCount = 4;

// The main dialog's timer of each debug word byte.
constexpr unsigned kLogUploadTimer[kLogUploadCount] = {6, 7, 9, 8};

// Upload mode of a debug word byte (bits 4-6).
constexpr unsigned UploadMode(uint32_t word, unsigned byte) { return (word >> (byte * 8 + 4)) & 7; }
// The timer period of an upload mode; 0 for none.
unsigned UploadPeriodMs(unsigned mode);
// Modes 5 to 7 delete the local file after a successful upload.
constexpr bool UploadDeletesLog(unsigned mode) { return mode >= 5 && mode <= 7; }

// The file that program writes on that local date (no folder).
std::string UploadLogFileName(LogUpload which, const platform::LocalTime& date);
// The storage key of an uploaded log: product/SN/file, or, while the SN is 0
// or 0xFFFFFFFF, product/UUID/ffffffff/file with "Invalid UUID" for an empty
// UUID.
std::string UploadLogKey(const std::string& product, uint32_t sn, const std::string& uuid,
                         const std::string& fileName);

}  // namespace tray
