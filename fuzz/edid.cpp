// The monitor id reader on any bytes as a connector's EDID file: an accepted
// block is at least 128 bytes with the fixed header and a zero checksum and
// gives three letters and four upper-case hex digits; a rejected one leaves
// the id as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/devnotify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string id = "unset";
    if (!platform::MonitorIdFromEdid(data, size, &id)) {
        if (id != "unset") std::abort();
        return 0;
    }
    static const uint8_t kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    unsigned sum = 0;
    for (std::size_t i = 0; i < 128 && i < size; ++i) sum += data[i];
    if (size < 128 || std::memcmp(data, kHeader, 8) != 0 || sum % 256 != 0) std::abort();
    if (id.size() != 7) std::abort();
    for (int i = 0; i < 3; ++i)
        if (id[i] < 'A' || id[i] > 'Z') std::abort();
    for (int i = 3; i < 7; ++i)
        if (!((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'A' && id[i] <= 'F'))) std::abort();
    return 0;
}
