// The tray's remote configuration files on any file. The first byte picks the
// form: odd, the bytes are the stored file (base64 and decryption checks);
// even, they are its plain text, stored as the files are. The next four bytes
// are the device's serial number. Then the feature file, its sections and
// serial-number ranges, and the debug file are read, and nothing they return
// lies outside what the text says: ranges hold the file's bounds (a bound
// beyond 32 bits stops at the top), feature values carry no ';', and the
// debug word is taken only when today lies between the file's days.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "tray/remote_config.h"

namespace {

constexpr uint32_t kToday = 20261217;

std::string Trim(std::string_view text) {
    const std::size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return std::string();
    const std::size_t end = text.find_last_not_of(" \t");
    return std::string(text.substr(begin, end - begin + 1));
}

// A bound of bare hexadecimal digits, stopped at 0xFFFFFFFF; false for other text.
bool HexBound(std::string_view text, uint32_t* out) {
    if (text.empty()) return false;
    uint64_t v = 0;
    for (char c : text) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        v = v * 16 + static_cast<uint64_t>(d);
        if (v > 0xFFFFFFFFu) v = 0x100000000u;
    }
    *out = v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
    return true;
}

void CheckRanges(const std::string& text) {
    const std::vector<std::pair<uint32_t, uint32_t>> ranges = tray::ParseSnRanges(text);
    std::size_t index = 0;
    for (const std::string& raw : tray::SplitText(text, ',')) {
        const std::string item = Trim(raw);
        if (item.empty()) continue;
        if (index >= ranges.size()) std::abort();
        const auto [low, high] = ranges[index++];
        const std::size_t dots = item.find("..");
        uint32_t a, b;
        if (dots == std::string::npos) {
            if (low != high) std::abort();
            if (HexBound(item, &a) && a != low) std::abort();
        } else {
            if (HexBound(item.substr(0, dots), &a) && a != low) std::abort();
            if (HexBound(item.substr(dots + 2), &b) && b != high) std::abort();
        }
    }
    if (index != ranges.size()) std::abort();
}

void CheckFeatures(const std::string& path, const std::vector<std::string>& lines) {
    // Serial number 0 names no device, so an ISSUEFILES entry does nothing here.
    tray::FeatureEntry broadcast, show3d, statistics;
    tray::ParseRemoteConfig(path, broadcast, show3d, statistics, 0);
    for (const tray::FeatureEntry* e : {&broadcast, &show3d, &statistics}) {
        if (e->ranges.find(';') != std::string::npos) std::abort();
        CheckRanges(e->ranges);
    }
    for (const char* name : {"BroadCast", "3DShow", "STATISTICS", "FUNCLIST"}) {
        tray::SectionRecord s;
        s.name = name;
        s.lines = lines;
        if (tray::ParseFeatureSection(s) != 0) continue;
        for (const std::string* t : {&s.product, &s.value, &s.ranges, &s.snValue}) {
            if (t->find(';') != std::string::npos) std::abort();
        }
    }
}

// A day of plain digits compared with today; false for other text.
bool DayCompare(const std::string& day, int* order) {
    const std::string_view digits = fuzzsupport::LeadingDigits(day);
    if (digits.empty() || Trim(day) != digits) return false;
    *order = fuzzsupport::CompareDecimal(digits, kToday);
    return true;
}

void CheckDebug(const std::string& path, const std::vector<std::string>& lines, uint32_t sn) {
    uint32_t word = 0x5A5A5A5A;
    const int result = tray::ParseDebugFile(path, word, sn, kToday);
    if (result != 0 && word != 0x5A5A5A5A) std::abort();
    if (result != 0 && result != -2) return;
    std::map<std::string, std::string> setting;
    if (!tray::ReadSectionFromLines(lines, setting, "Setting")) std::abort();
    const std::vector<std::string> days = tray::SplitText(setting["DURATION"], '-');
    if (days.size() != 1 && days.size() != 2) std::abort();
    int start, end;
    if (!DayCompare(days.front(), &start) || !DayCompare(days.back(), &end)) return;
    const bool inside = start <= 0 && end >= 0;
    if (inside != (result == 0)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::Installation(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string path = (fuzzsupport::Installation() / "config" / "remote.ini").string();
    uint32_t sn;
    std::string text;
    if (!fuzzsupport::WriteSettingsInput(data, size, path, sn, text)) return 0;

    const std::string decoded = tray::DecodeConfigFile(path);
    if (decoded.find('\0') != std::string::npos) std::abort();
    const std::vector<std::string> lines = tray::SplitConfigLines(decoded);
    for (const std::string& line : lines) {
        if (line.empty() || line.find_first_of("\r\n") != std::string::npos) std::abort();
    }
    CheckFeatures(path, lines);
    CheckRanges(text);
    CheckDebug(path, lines, sn);
    return 0;
}
