#pragma once
// Levelled text log of one program: one file per day, month or year under the
// program's log/ folder, lines optionally copied to the debugger output.
// Mask and level come from HKLM SOFTWARE\NOVIQ\Log.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

struct LogTime {
  int year = 1970, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
};

enum class LogPeriod { kDay, kMonth, kYear };

// What differs between the programs that log. The defaults are the service's.
struct LogConfig {
  // Folder holding log/; empty means the working folder at LogInit.
  std::filesystem::path folder;
  // File name: prefix + "_" + date + ".log", the date "%04d%02d%02d",
  // "%04d%02d" or "%04d" by period.
  std::string file_prefix = "NQServeLog";
  LogPeriod period = LogPeriod::kDay;
  // Blanks between the time stamp and the text.
  int stamp_blanks = 2;
  // REG_SZ decimal value under SOFTWARE\NOVIQ\Log holding the mask; the level
  // is always LOGLEVEL.
  std::string mask_value = "NQSERVER";
  // true: the mask is used as read; false: (value & 0xFFF) | 0xF0000.
  bool mask_as_read = false;
  std::uint32_t file_bits = 0xFF000F;   // mask bits that send lines to the file
  std::uint32_t debug_bits = 0xF000F0;  // mask bits that send lines to the debugger
  std::uint32_t default_mask = 0x505;   // when the settings cannot be read
  int default_level = 1;
  // LogInit ends with LogSetLevel(level, 0) whatever was read.
  bool select_at_init = true;
  // LoadLogSettings calls LogSetLevel(level, 0) when it read both values.
  bool select_on_load = false;
  // LogSetLevel logs "Set LV = %d @ %08X\n".
  bool announce_level = true;
  // Local time of each line; empty means the system clock.
  std::function<LogTime()> clock;
};

LogConfig ServiceLogConfig();  // NQServeLog, daily, NQSERVER
LogConfig TrayLogConfig();     // NOVIQTrayLog, monthly, NOVIQTRAY
LogConfig BridgeLogConfig();   // NQEyeTrackLog, monthly, NQEYETRACK
LogConfig StarterLogConfig();  // NQDaemonLog, yearly, NQDAEMON (set folder to the program's folder)

// Sets up the writer, loads the settings (else the config's defaults) and
// writes the opening banner. Returns 0.
int LogInit(const LogConfig& config = ServiceLogConfig());
// 0 when the mask and LOGLEVEL were both read, else negative (nothing changed).
int LoadLogSettings();
// Selector 0 adds 0xF0000 to the mask, 1 adds 0xF00055, 2 adds 0xF000505,
// others leave it; level becomes level modulo 4 (unsigned). Returns it.
int LogSetLevel(int level, int selector);
// -1 when level is above the current level, else 0. Text cut at 1023 characters.
int LogPrint(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Debugger output only, no level test.
void LogDebugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Appends one line (a copy cut at 1023 characters) to the current file: bytes
// written, 0 when the file cannot be opened, -1 for a null text.
int LogWriteLine(const char* text, bool with_stamp);
// Writes the closing banner. Logging stays possible afterwards.
void LogClose();

std::uint32_t LogGetMask();
int LogGetLevel();
// The file a line written now would go to.
std::filesystem::path LogCurrentFile();
