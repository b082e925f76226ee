/*
 * Appends lines to a dated log file and mirrors them to the debugger. LogInit stores the
 * configuration, loads mask and level from the registry or falls back to the configured defaults,
 * then writes a banner. LogPrint drops messages above the level and sends the rest to each sink
 * whose bits overlap the mask. Mask, level and sink bits are atomics read without a lock; the
 * configuration and the file writes share one non-recursive mutex, so nothing may log while
 * holding it.
 */
#include "common/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>

#include "platform/clock.h"
#include "platform/debug.h"
#include "platform/registry.h"

namespace {

constexpr size_t kMaxText = 1023;
constexpr const char* kLogKey = "SOFTWARE\\NOVIQ\\Log";
constexpr DWORD kSettingBytes = 256;

// Zero overlaps no sink bits, so LogPrint and LogDebugPrint stay silent until a mask is set.
std::atomic<std::uint32_t> g_mask{0};
std::atomic<int> g_level{1};
std::atomic<std::uint32_t> g_file_bits{0xFF000F};
std::atomic<std::uint32_t> g_debug_bits{0xF000F0};
std::atomic<bool> g_announce{true};

// Never destroyed: other threads may log until the process ends.
std::mutex& LogLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

// Guarded by LogLock().
LogConfig& Config() {
  static LogConfig* config = new LogConfig;
  return *config;
}

LogTime SystemLocalTime() {
  platform::LocalTime now = platform::LocalTimeNow();
  LogTime t;
  t.year = now.year;
  t.month = now.month;
  t.day = now.day;
  t.hour = now.hour;
  t.minute = now.minute;
  t.second = now.second;
  t.millisecond = now.milliseconds;
  return t;
}

void DebuggerOutput(const char* text) { platform::OutputDebugStringA(text); }

std::filesystem::path FileFor(const LogConfig& cfg, const LogTime& t) {
  char date[32];
  switch (cfg.period) {
    case LogPeriod::kDay:
      std::snprintf(date, sizeof date, "_%04d%02d%02d.log", t.year, t.month, t.day);
      break;
    case LogPeriod::kMonth:
      std::snprintf(date, sizeof date, "_%04d%02d.log", t.year, t.month);
      break;
    case LogPeriod::kYear:
      std::snprintf(date, sizeof date, "_%04d.log", t.year);
      break;
  }
  return cfg.folder / "log" / (cfg.file_prefix + date);
}

// Runs with LogLock() held, so a configured clock must not log.
LogTime Now(const LogConfig& cfg) { return cfg.clock ? cfg.clock() : SystemLocalTime(); }

// Decimal text as atoi reads it, without atoi's overflow: out-of-range values
// wrap to 32 bits.
std::uint32_t ParseDecimal(const char* text) {
  long long v = std::strtoll(text, nullptr, 10);
  return static_cast<std::uint32_t>(static_cast<unsigned long long>(v));
}

// Reads one REG_SZ setting of at most 256 bytes; the stored text may lack its
// NUL, so it is terminated here before it is parsed.
bool ReadSetting(const platform::RegKey& key, const std::string& name, std::uint32_t* out) {
  char buf[kSettingBytes + 1] = {};
  DWORD size = kSettingBytes;
  if (key.Query(name, nullptr, buf, &size) != ERROR_SUCCESS) return false;
  buf[size <= kSettingBytes ? size : kSettingBytes] = '\0';
  *out = ParseDecimal(buf);
  return true;
}

// Taking the array by reference keeps sizeof at the full 1024 bytes; longer text is cut to 1023
// characters.
int FormatInto(char (&buf)[kMaxText + 1], const char* format, va_list args) {
  int n = std::vsnprintf(buf, sizeof buf, format, args);
  if (n < 0) buf[0] = '\0';
  return n;
}

}  // namespace

LogConfig ServiceLogConfig() { return LogConfig(); }

LogConfig TrayLogConfig() {
  LogConfig c;
  c.file_prefix = "NOVIQTrayLog";
  c.period = LogPeriod::kMonth;
  c.stamp_blanks = 1;
  c.mask_value = "NOVIQTRAY";
  c.select_at_init = false;
  c.select_on_load = true;
  c.announce_level = false;
  return c;
}

LogConfig BridgeLogConfig() {
  LogConfig c;
  c.file_prefix = "NQEyeTrackLog";
  c.period = LogPeriod::kMonth;
  c.stamp_blanks = 1;
  c.mask_value = "NQEYETRACK";
  c.select_at_init = false;
  c.announce_level = false;
  return c;
}

LogConfig StarterLogConfig() {
  LogConfig c;
  c.file_prefix = "NQDaemonLog";
  c.period = LogPeriod::kYear;
  c.stamp_blanks = 1;
  c.mask_value = "NQDAEMON";
  // The debugger bits 0xF0F0 reach up to bit 15, which the 0xFFF cut in LoadLogSettings would
  // strip, so this mask is used whole.
  c.mask_as_read = true;
  c.file_bits = 0xF0F;
  c.debug_bits = 0xF0F0;
  c.select_at_init = false;
  c.announce_level = false;
  return c;
}

int LogInit(const LogConfig& config) {
  LogConfig cfg = config;
  if (cfg.folder.empty()) {
    std::error_code ec;
    cfg.folder = std::filesystem::current_path(ec);
  }
  {
    // The lock ends with this block because LoadLogSettings and LogWriteLine take it again.
    std::lock_guard<std::mutex> guard(LogLock());
    Config() = cfg;
  }
  g_file_bits = cfg.file_bits;
  g_debug_bits = cfg.debug_bits;
  g_announce = cfg.announce_level;
  if (LoadLogSettings() != 0) {
    g_mask = cfg.default_mask;
    g_level = cfg.default_level;
  }
  LogWriteLine(("\n" + std::string(54, '>') + "\n").c_str(), false);
  if (cfg.select_at_init) LogSetLevel(g_level, 0);
  return 0;
}

int LoadLogSettings() {
  LogConfig cfg;
  {
    std::lock_guard<std::mutex> guard(LogLock());
    cfg = Config();
  }
  platform::RegKey key;
  if (key.Open(HKEY_LOCAL_MACHINE, kLogKey) != ERROR_SUCCESS) return -1;
  std::uint32_t mask = 0, level = 0;
  // Both values are read before either is stored, so a failure leaves mask and level as they were.
  if (!ReadSetting(key, cfg.mask_value, &mask)) return -2;
  if (!ReadSetting(key, "LOGLEVEL", &level)) return -3;
  // The forced bits 0xF0000 lie within the default file bits: 0x12345 becomes 0xF0345, which
  // reaches the file, and its 0x40 also meets the default debugger bits 0xF000F0.
  g_mask = cfg.mask_as_read ? mask : ((mask & 0xFFF) | 0xF0000);
  // Unsigned modulo: -1 gives 3, so errors are never silenced.
  g_level = static_cast<int>(level % 4);
  if (cfg.select_on_load) LogSetLevel(g_level, 0);
  return 0;
}

// Selectors add mask bits and never clear them; other selector values change just the level. The
// level is taken modulo 4 as unsigned, so 5 gives 1 and -1 gives 3. The notice is sent at level 0,
// which passes at each of these levels.
int LogSetLevel(int level, int selector) {
  switch (selector) {
    case 0:
      g_mask |= 0xF0000;
      break;
    case 1:
      g_mask |= 0xF00000 | 0x55;
      break;
    case 2:
      g_mask |= 0xF000000 | 0x505;
      break;
    default:
      break;
  }
  int new_level = static_cast<int>(static_cast<unsigned>(level) % 4);
  g_level = new_level;
  if (g_announce) LogPrint(0, "Set LV = %d @ %08X\n", new_level, static_cast<unsigned>(g_mask.load()));
  return new_level;
}

// Returns -1 for a level above the threshold, otherwise 0, even when no sink is selected or the
// file write fails. No newline is added, so the format must bring its own.
int LogPrint(int level, const char* format, ...) {
  if (level > g_level.load()) return -1;
  if (!format) return 0;
  std::uint32_t mask = g_mask.load();
  bool to_file = (mask & g_file_bits.load()) != 0;
  bool to_debugger = (mask & g_debug_bits.load()) != 0;
  if (!to_file && !to_debugger) return 0;
  char buf[kMaxText + 1];
  va_list args;
  va_start(args, format);
  FormatInto(buf, format, args);
  va_end(args);
  if (to_file) LogWriteLine(buf, true);
  if (to_debugger) DebuggerOutput(buf);
  return 0;
}

// Ignores the level and touches neither the file nor the lock.
void LogDebugPrint(const char* format, ...) {
  if (!format || (g_mask.load() & g_debug_bits.load()) == 0) return;
  char buf[kMaxText + 1];
  va_list args;
  va_start(args, format);
  FormatInto(buf, format, args);
  va_end(args);
  DebuggerOutput(buf);
}

// Does not test mask or level, so the banners are written whatever the settings. Returns the bytes
// written, stamp included.
int LogWriteLine(const char* text, bool with_stamp) {
  if (!text) return -1;
  std::string body(text);
  if (body.size() > kMaxText) body.resize(kMaxText);  // the caller's text stays whole
  std::lock_guard<std::mutex> guard(LogLock());
  const LogConfig& cfg = Config();
  // One reading serves both stamp and file name, so a line just after midnight goes to the new
  // day's file.
  LogTime t = Now(cfg);
  std::string line;
  if (with_stamp) {
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.year, t.month, t.day, t.hour,
                  t.minute, t.second, t.millisecond);
    line = stamp;
    line.append(static_cast<size_t>(cfg.stamp_blanks > 0 ? cfg.stamp_blanks : 0), ' ');
  }
  line += body;
  // The log folder is never created: without it lines are dropped.
  std::FILE* f = std::fopen(FileFor(cfg, t).c_str(), "ab");
  if (!f) return 0;
  size_t written = std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
  return static_cast<int>(written);
}

void LogClose() { LogWriteLine((std::string(54, '<') + "\n\n").c_str(), false); }

std::uint32_t LogGetMask() { return g_mask.load(); }

int LogGetLevel() { return g_level.load(); }

std::filesystem::path LogCurrentFile() {
  std::lock_guard<std::mutex> guard(LogLock());
  return FileFor(Config(), Now(Config()));
}
