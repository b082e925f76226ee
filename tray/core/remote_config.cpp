/*
 * Downloads the sysconfig and debug files and turns them into feature switches and a debug word
 * for one device serial number. The download callbacks post a message, on which the main dialog
 * calls back in to parse the file on disk. Parsing runs through DecodeConfigFile (Base64, then
 * AES), SplitConfigLines and the section readers; a serial number inside a section's SNQ ranges
 * gets that section's own value for it. The poster is shared with the callbacks under a mutex, and
 * messages are dropped while none is set.
 */
#include "tray/remote_config.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "common/crypto.h"
#include "common/ini.h"
#include "common/log.h"
#include "common/text.h"
#include "platform/clock.h"
#include "tray/download.h"
#include "tray/issue_files.h"
#include "tray/messages.h"
#include "tray/tray_registry.h"

namespace tray {

namespace {

constexpr const char* kVersionKey = "SOFTWARE\\NOVIQ\\Version";
// Nothing the operator writes comes near this; a larger file is not read.
constexpr std::uintmax_t kMaxConfigFileBytes = 4u << 20;

std::mutex g_posterLock;
std::function<void(unsigned)> g_poster;

// A number beyond 32 bits stops at 0xFFFFFFFF, as a 32-bit strtoul does,
// instead of wrapping round into a small one.
uint32_t ReadHex(const std::string& text) {
  // Base 16 accepts an optional "0x" and stops at the first character that is no hex digit, so
  // text without any reads as 0.
  return static_cast<uint32_t>(std::min<unsigned long long>(std::strtoull(text.c_str(), nullptr, 16), 0xFFFFFFFFu));
}

std::string ConfigFolder() {
  std::error_code ec;
  // If the working directory cannot be read, current_path gives an empty path and the result is
  // the relative folder "config".
  return (std::filesystem::current_path(ec) / "config").string();
}

}  // namespace

void SetConfigPoster(std::function<void(unsigned)> post) {
  std::lock_guard<std::mutex> lock(g_posterLock);
  g_poster = std::move(post);
}

void PostConfigMessage(unsigned message) {
  // Held while posting, so that a window that withdraws its poster is never
  // posted to afterwards.
  std::lock_guard<std::mutex> lock(g_posterLock);
  // The mutex is not recursive, so the poster itself must not call SetConfigPoster or
  // PostConfigMessage.
  if (g_poster) g_poster(message);
}

std::string ProductName() {
  char product[1024] = {};
  trayreg::RegReadString(HKEY_LOCAL_MACHINE, kVersionKey, "Product", product, sizeof product, nullptr);
  return product;
}

int CheckProductName() { return ProductName().empty() ? -1 : 0; }

// Empty pieces are kept and at least one part is returned: "a;;b" gives a, an empty part and b,
// and an empty text gives one empty part. Callers can therefore use parts[0] unchecked.
std::vector<std::string> SplitText(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find(sep, from);
    parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return parts;
    from = at + 1;
  }
}

std::string AfterEquals(const std::string& part) {
  // Only the first '=' separates, so "V=a=b" gives "a=b".
  const std::size_t eq = part.find('=');
  return eq == std::string::npos ? std::string() : part.substr(eq + 1);
}

// Each failure returns an empty string. Callers need no separate check: it splits into no lines,
// and the section they look for is then not found.
std::string DecodeConfigFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    LogPrint(2, "open issue file failed\n");
    return {};
  }
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxConfigFileBytes) {
    LogPrint(2, "decode issue file failed\n");
    return {};
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Base64 yields three bytes for four characters, so this buffer is larger than the decoded data
  // can be.
  std::vector<unsigned char> raw(text.size() * 2 + 256);
  const int n = Base64Decode(text.data(), text.size(), raw.data(), raw.size());
  if (n <= 0) {
    LogPrint(2, "decode issue file failed\n");
    return {};
  }
  // Zero-filled and more than twice the size of the input, so a zero byte follows the decrypted
  // text and ends the string built from it below.
  std::vector<unsigned char> plain(raw.size() * 2 + 256, 0);
  if (AesDecrypt(raw.data(), ConfigAesKey(), static_cast<std::size_t>(n), ConfigAesIv(), plain.data(),
                 plain.size()) != 1) {
    LogPrint(2, "decode issue file failed\n");
    return {};
  }
  return std::string(reinterpret_cast<const char*>(plain.data()));
}

std::vector<std::string> SplitConfigLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      // Dropping empty lines makes "\r\n" count as one break, and it lets FindSection read the
      // first character of a line without checking its length.
      if (!line.empty()) lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

namespace {

// [first, last) of the section's own lines; false without the section.
bool FindSection(const std::vector<std::string>& lines, const std::string& section, std::size_t* first,
                 std::size_t* last) {
  const std::string head = "[" + section + "]";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The header may stand anywhere in a line, and the first match wins. The next line that starts
    // with '[' ends the section: for the lines [A], x=1, [B], section A gives first 1 and last 2.
    if (lines[i].find(head) == std::string::npos) continue;
    std::size_t j = i + 1;
    while (j < lines.size() && lines[j][0] != '[') ++j;
    *first = i + 1;
    *last = j;
    return true;
  }
  return false;
}

}  // namespace

bool ReadSectionFromLines(const std::vector<std::string>& lines, std::map<std::string, std::string>& entries,
                          const std::string& section) {
  // Cleared before the search, so a missing section leaves an empty map. ParseRemoteConfig relies
  // on this when it ignores the result.
  entries.clear();
  std::size_t first, last;
  if (!FindSection(lines, section, &first, &last)) return false;
  for (std::size_t i = first; i < last; ++i) {
    std::string key, value;
    if (!ParseIniLine(lines[i], key, value)) continue;
    if (!value.empty() && value.back() == '\r') value.pop_back();
    // When a key is repeated in the section, its last value wins.
    entries[key] = value;
  }
  return true;
}

bool CollectSectionLines(const std::vector<std::string>& lines, const std::string& section, const std::string& key,
                         std::vector<std::string>& out) {
  std::size_t first, last;
  if (!FindSection(lines, section, &first, &last)) return false;
  for (std::size_t i = first; i < last; ++i) {
    // Keeps whole lines, repeated keys included, and matches the key anywhere in the line. The
    // lines are added to what out already holds.
    if (lines[i].find(key) != std::string::npos) out.push_back(lines[i]);
  }
  return true;
}

std::vector<std::pair<uint32_t, uint32_t>> ParseSnRanges(const std::string& text) {
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  // "1A, 20..2F" gives the pairs 0x1A to 0x1A and 0x20 to 0x2F; blank items, as after a trailing
  // comma, are skipped.
  for (std::string item : SplitText(text, ',')) {
    TrimBlanks(item);
    if (item.empty()) continue;
    const std::size_t dots = item.find("..");
    if (dots == std::string::npos) {
      const uint32_t sn = ReadHex(item);
      ranges.emplace_back(sn, sn);
    } else {
      // The bounds are bare digits: a bound with a "0x" of its own reads as 0.
      ranges.emplace_back(ReadHex("0x" + item.substr(0, dots)), ReadHex("0x" + item.substr(dots + 2)));
    }
  }
  return ranges;
}

bool SnInRanges(const std::string& ranges, uint32_t sn) {
  for (const auto& r : ParseSnRanges(ranges)) {
    // Both bounds belong to the range. One written from high to low matches nothing.
    if (r.first <= sn && sn <= r.second) return true;
  }
  return false;
}

int ParseFeatureSection(SectionRecord& s) {
  std::map<std::string, std::string> entries;
  if (!ReadSectionFromLines(s.lines, entries, s.name)) return -1;
  auto produce = entries.find("PRODUCE_NAME");
  std::vector<std::string> parts;
  // The value "X;V=1" gives product X and value 1. Without a second part there is no general
  // value, and the section is rejected.
  if (produce != entries.end()) parts = SplitText(produce->second, ';');
  if (parts.size() < 2) {
    s.product = "invalid";
    return -1;
  }
  s.product = parts[0];
  s.value = AfterEquals(parts[1]);
  auto snq = entries.find("SNQ");
  // "none" marks a section without values for particular devices. An SNQ that does not split into
  // exactly two parts is treated the same way.
  s.ranges = "none";
  if (snq == entries.end()) return 0;
  parts = SplitText(snq->second, ';');
  if (parts.size() == 2) {
    s.ranges = parts[0];
    s.snValue = AfterEquals(parts[1]);
  }
  return 0;
}

int ParseRemoteConfig(const std::string& path, FeatureEntry& broadcast, FeatureEntry& show3d,
                      FeatureEntry& statistics, uint32_t sn) {
  const std::vector<std::string> lines = SplitConfigLines(DecodeConfigFile(path));
  std::map<std::string, std::string> funclist;
  ReadSectionFromLines(lines, funclist, "FUNCLIST");
  auto func = funclist.find("FUNC");
  // Returned before an entry is written, so LoadFeatureSwitches can try its second file with the
  // defaults still in place.
  if (func == funclist.end()) return -1;
  for (const std::string& name : SplitText(func->second, ',')) {
    // This name stands for no feature section: the whole file's lines go to ApplyIssueFiles
    // together with the serial number.
    if (name == "ISSUEFILES") {
      ApplyIssueFiles(lines, sn);
      continue;
    }
    SectionRecord s;
    s.name = name;
    s.lines = lines;
    // A listed name whose section is missing or malformed is skipped. Its entry keeps the caller's
    // default, and the other features still apply.
    if (ParseFeatureSection(s) != 0) continue;
    FeatureEntry* entry = name == "BroadCast" ? &broadcast
                          : name == "3DShow"  ? &show3d
                          : name == "STATISTICS" ? &statistics
                                                 : nullptr;
    if (!entry) continue;
    entry->value = AtoiSaturated(s.value);
    entry->ranges = s.ranges;
    if (entry->ranges != "none") entry->snValue = AtoiSaturated(s.snValue);
  }
  return 0;
}

int LoadFeatureSwitches(uint32_t sn, FeatureSwitches& out) {
  if (CheckProductName() != 0) {
    out = FeatureSwitches{1, 0, 0};
    return -1;
  }
  // Defaults for features the file does not list: broadcast on, 3D and statistics off.
  FeatureEntry broadcast{1, "none", 0}, show3d{0, "none", 0}, statistics{0, "none", 0};
  LogPrint(1, "parse local file.\n");
  int result = ParseRemoteConfig(kSysconfigFile, broadcast, show3d, statistics, sn);
  if (result != 0) {
    LogPrint(1, "Parse local default.\n");
    result = ParseRemoteConfig(kLocalSysconfigFile, broadcast, show3d, statistics, sn);
  }
  if (result != 0) {
    out = FeatureSwitches{1, 0, 0};
  } else {
    auto pick = [sn](const FeatureEntry& e) {
      // With value 0, ranges "10..1F" and snValue 1, serial number 0x15 gives 1 and 0x20 gives 0.
      return e.ranges != "none" && SnInRanges(e.ranges, sn) ? e.snValue : e.value;
    };
    out = FeatureSwitches{pick(broadcast), pick(show3d), pick(statistics)};
  }
  LogPrint(2, "User cfg setting:(%d-%d-%d).\n", out.show3d, out.broadcast, out.statistics);
  // out is filled in either case; a non-zero result only tells that neither file could be used.
  return result;
}

int ParseDebugFile(const std::string& path, uint32_t& word, uint32_t sn, uint32_t today) {
  const std::vector<std::string> lines = SplitConfigLines(DecodeConfigFile(path));
  std::map<std::string, std::string> setting;
  if (!ReadSectionFromLines(lines, setting, "Setting")) return -1;
  auto duration = setting.find("DURATION");
  auto snq = setting.find("SNQ");
  if (duration == setting.end() || snq == setting.end()) return -1;
  const std::vector<std::string> days = SplitText(duration->second, '-');
  // Neither one day nor a span of two: the file says nothing usable.
  if (duration->second.empty() || (days.size() != 1 && days.size() != 2)) return -1;
  // A single day is both front and back of the list, so it forms a span of one day. Days are
  // compared as year-month-day numbers, and both ends count.
  const uint32_t start = static_cast<uint32_t>(AtoiSaturated(days[0]));
  const uint32_t end = static_cast<uint32_t>(AtoiSaturated(days.back()));
  if (today < start || today > end) {
    LogPrint(2, "Debug config out of time limit!\n");
    return -2;
  }
  const std::vector<std::string> parts = SplitText(snq->second, ';');
  if (parts.size() != 2) {
    LogPrint(2, "SNQ String not valid!\n");
    return -1;
  }
  if (!SnInRanges(parts[0], sn)) {
    LogPrint(2, "Debug file out of SN!\n");
    return -1;
  }
  // The only place that writes word: the earlier returns leave it alone, and GetDebugWord then
  // sets it to 0.
  word = ReadHex(AfterEquals(parts[1]));
  return 0;
}

int ParseDebugFile(const std::string& path, uint32_t& word, uint32_t sn) {
  const platform::LocalTime now = platform::LocalTimeNow();
  char today[16];
  // Zero padding keeps the number comparable with DURATION: year 2001, month 2, day 3 gives
  // 20010203.
  std::snprintf(today, sizeof today, "%04d%02d%02d", now.year, now.month, now.day);
  return ParseDebugFile(path, word, sn, static_cast<uint32_t>(std::atoi(today)));
}

int GetDebugWord(uint32_t sn, uint32_t& word) {
  const int result = ParseDebugFile(kDebugFile, word, sn);
  if (result != 0) {
    LogPrint(2, "Parse network LV file fail!\n");
    word = 0;
  } else {
    LogPrint(2, "LV[0x%08X]!\n", word);
  }
  return result;
}

int FetchSysconfig() {
  // This only queues the download, so the 0 returned does not mean that the file has arrived; the
  // callbacks report the outcome.
  EnqueueDownload(kRemoteRoot + ProductName() + "/sysconfig.ini", kSysconfigFile, ConfigFolder(), nullptr,
                  OnSysconfigDownloadError, OnSysconfigDownloaded);
  return 0;
}

int FetchDebugFile() {
  EnqueueDownload(kRemoteRoot + ProductName() + "/debug.ini", kDebugFile, ConfigFolder(), nullptr,
                  OnDebugDownloadError, OnDebugDownloaded);
  return 0;
}

void OnSysconfigDownloaded() {
  LogPrint(2, "Sysconfig file downloaded callback\n");
  PostConfigMessage(WM_NQ_DEVICE_STATUS);
}

void OnSysconfigDownloadError(const std::string& error) {
  if (!error.empty()) LogPrint(2, "Sysconfig file downloaded error code:%s\n", error.c_str());
  // Posted after a failure as well, so that the switches are still loaded from the files already
  // on disk.
  PostConfigMessage(WM_NQ_DEVICE_STATUS);
}

void OnDebugDownloaded() {
  LogPrint(2, "Debug file downloaded callback\n");
  PostConfigMessage(WM_NQ_DEBUGCFG_READY);
}

void OnDebugDownloadError(const std::string& error) {
  // An empty error ends here without a message, unlike in the other two error callbacks, so no
  // parse follows.
  if (error.empty()) return;
  LogPrint(2, "Debug file downloaded error code:%s\n", error.c_str());
  if (error == "ClientError:200006") {
    LogPrint(2, "Download LV file failed, parse local config\n");
  } else if (error == "NoSuchKey") {
    std::error_code ec;
    // The storage has no such object, so the local copy must go too. The parse that follows then
    // fails, and CheckDebugConfig stops the upload timers; after other errors the old file stays
    // in use.
    std::filesystem::remove(kDebugFile, ec);
    LogPrint(2, "LV file not exist!\n");
  }
  PostConfigMessage(WM_NQ_DEBUGCFG_READY);
}

void OnIssueDownloaded() {
  LogPrint(2, "Issue file downloaded callback\n");
  PostConfigMessage(WM_NQ_ISSUE_READY);
}

void OnIssueDownloadError(const std::string& error) {
  if (!error.empty()) LogPrint(2, "Issue file downloaded error code:%s\n", error.c_str());
  // The handler runs after a failure too and works with the issue data present at that time.
  PostConfigMessage(WM_NQ_ISSUE_READY);
}

}  // namespace tray
