// The network facts' readers on any reply: a geolocation reply gives a city of
// at most 15 bytes and coordinates of at most 63, nothing when it is malformed
// or has no body; the public address reader gives either nothing or the four
// numbers of the reply's last line, each 0 to 255, as they stand there.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/stat_upload.h"
#include "fuzz_support.h"

namespace {

void CheckGeo(const std::string& reply) {
    std::string city = "x", coordinates = "x";
    const int read = ReadGeoReply(reply, &city, &coordinates);
    if (read < -1 || read > 1) std::abort();
    if (read != 1 && (!city.empty() || !coordinates.empty())) std::abort();
    if (city.size() > 15 || coordinates.size() > 63) std::abort();
}

// The runs of digits in text, leading zeros dropped.
std::vector<std::string> DigitRuns(std::string_view text) {
    std::vector<std::string> runs;
    for (std::size_t at = 0; at < text.size();) {
        if (text[at] < '0' || text[at] > '9') {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        std::string_view run = text.substr(at, end - at);
        while (run.size() > 1 && run.front() == '0') run.remove_prefix(1);
        runs.emplace_back(run);
        at = end;
    }
    return runs;
}

void CheckPublicIp(const std::string& reply) {
    const std::string ip = ParsePublicIp(reply);
    if (ip.empty()) return;
    std::string_view text = reply;
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    const std::size_t at = text.find_last_of("\r\n");
    if (at == std::string_view::npos) std::abort();
    const std::vector<std::string> got = DigitRuns(ip);
    const std::vector<std::string> line = DigitRuns(text.substr(at + 1));
    if (got.size() != 4 || line.size() < 4) std::abort();
    for (std::size_t i = 0; i < 4; ++i) {
        if (got[i] != line[i] || fuzzsupport::CompareDecimal(got[i], 255) > 0) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::Installation();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string reply(reinterpret_cast<const char*>(data), size);
    CheckGeo(reply);
    CheckPublicIp(reply);
    return 0;
}
