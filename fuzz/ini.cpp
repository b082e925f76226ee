// The ini reader on any file: what it returns for a section are trimmed,
// non-empty keys and values without leading blanks (a CRLF line keeps the
// blanks before its CR), each on one line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "common/ini.h"
#include "fuzz_support.h"

namespace {

bool Trimmed(const std::string& text) {
    return text.empty() || (!IsBlank(text.front()) && !IsBlank(text.back()));
}

void Check(const std::map<std::string, std::string>& entries) {
    for (const auto& [key, value] : entries) {
        if (key.empty() || !Trimmed(key) || (!value.empty() && IsBlank(value.front()))) std::abort();
        if (key.find('\n') != std::string::npos || value.find('\n') != std::string::npos) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::filesystem::path file = fuzzsupport::Installation() / "fuzz.ini";
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    fuzzsupport::WriteFile(file, text);
    for (const char* section : {"SETTINGS", "AES", ""}) {
        std::map<std::string, std::string> entries;
        if (!ReadIniSection(file, entries, section)) std::abort();
        Check(entries);
    }
    // Each line on its own, as the reader splits it.
    std::size_t begin = 0;
    while (begin <= text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string_view::npos) end = text.size();
        std::string key, value;
        if (ParseIniLine(std::string(text.substr(begin, end - begin)), key, value)) {
            if (key.empty() || !Trimmed(key) || !Trimmed(value)) std::abort();
        }
        begin = end + 1;
    }
    return 0;
}
