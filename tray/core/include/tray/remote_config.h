#pragma once
// The per-product settings files the tray takes from the object storage
// ("sysconfig.ini", "issue.ini", "debug.ini" in config/), stored as base64 of
// AES-256-CBC text with the configuration-file key, with values that a range
// of device serial numbers may override.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tray {

struct FeatureSwitches {
  int broadcast = 1;
  int show3d = 0;
  int statistics = 0;
};

// Queue the downloads of "sysconfig.ini" and "debug.ini" of the product.
int FetchSysconfig();
int FetchDebugFile();
// The features for the device: sysconfig.ini, else localsysconfig.ini, else
// {BroadCast 1, 3DShow 0, STATISTICS 0}; the result of the last parse.
int LoadFeatureSwitches(uint32_t sn, FeatureSwitches& out);

constexpr const char* kSysconfigFile = "./config/sysconfig.ini";
constexpr const char* kLocalSysconfigFile = "./config/localsysconfig.ini";
constexpr const char* kIssueFile = "./config/issue.ini";
constexpr const char* kDebugFile = "./config/debug.ini";
constexpr const char* kRemoteRoot = "NOVIQ_UPD/";

struct FeatureEntry {
  int value = 0;
  std::string ranges = "none";  // "none": no serial-number override
  int snValue = 0;
};

struct SectionRecord {
  std::string name;
  std::vector<std::string> lines;
  std::string product, value, ranges, snValue;
};

// Where the download callbacks post their messages (the main window; set
// by the main dialog, callable from any thread).
void SetConfigPoster(std::function<void(unsigned message)> post);

// 0 when the registry names the product (SOFTWARE\NOVIQ\Version Product).
int CheckProductName();
std::string ProductName();

// The decrypted text up to its first NUL; empty when the file cannot be
// opened or decoded.
std::string DecodeConfigFile(const std::string& path);
// Lines split at every CR and LF, without empty ones.
std::vector<std::string> SplitConfigLines(const std::string& text);
// The key=value lines of the section that starts at the first line holding
// "[section]" and runs to the next line starting with '['. false without it.
bool ReadSectionFromLines(const std::vector<std::string>& lines, std::map<std::string, std::string>& entries,
                          const std::string& section);
// Appends every line of the section that contains key; false without the section.
bool CollectSectionLines(const std::vector<std::string>& lines, const std::string& section, const std::string& key,
                         std::vector<std::string>& out);
// Splits at every sep; an empty text gives one empty part.
std::vector<std::string> SplitText(const std::string& text, char sep);
// The text after the first '='; empty without one.
std::string AfterEquals(const std::string& part);

// "A..B,C,0xD": inclusive (low, high) pairs of hexadecimal serial numbers.
std::vector<std::pair<uint32_t, uint32_t>> ParseSnRanges(const std::string& text);
bool SnInRanges(const std::string& ranges, uint32_t sn);

int ParseFeatureSection(SectionRecord& section);
// 0, or -1 when the file cannot be decoded or has no FUNCLIST FUNC.
int ParseRemoteConfig(const std::string& path, FeatureEntry& broadcast, FeatureEntry& show3d,
                      FeatureEntry& statistics, uint32_t sn);
// 0 word found; -1 no usable file or the device is not in its ranges; -2 out of
// its days. today: the local date as yyyymmdd.
int ParseDebugFile(const std::string& path, uint32_t& word, uint32_t sn, uint32_t today);
int ParseDebugFile(const std::string& path, uint32_t& word, uint32_t sn);
int GetDebugWord(uint32_t sn, uint32_t& word);

// The download callbacks of the three fetches.
void OnSysconfigDownloaded();
void OnSysconfigDownloadError(const std::string& error);
void OnDebugDownloaded();
void OnDebugDownloadError(const std::string& error);
void OnIssueDownloaded();
void OnIssueDownloadError(const std::string& error);
// Posts a message through the poster.
void PostConfigMessage(unsigned message);

}  // namespace tray
