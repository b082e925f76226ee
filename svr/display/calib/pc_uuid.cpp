/*
 * Runs wmic from the installation folder, cuts the UUID value out of its text and hands it to the
 * caller with its length. GetPcUuid calls RunWmicUuid, which passes the captured output to
 * ParseWmicUuid; a failure at either step shows up as an empty text.
 */
#include "display/calib/pc_uuid.h"

#include <chrono>
#include <cstring>

#include "common/log.h"
#include "platform/process.h"

namespace {

constexpr std::size_t kWmicReadBytes = 1020;
constexpr std::size_t kWmicOutSize = kWmicReadBytes + 1;
// wmic may need a few seconds to reach WMI; a hung one must not hold the
// watchdog longer than this.
constexpr std::chrono::milliseconds kWmicWait{3000};

}  // namespace

int ParseWmicUuid(const std::string& output, char* out, std::size_t outSize) {
    if (out == nullptr || outSize == 0) return 0;
    const std::string text = output.substr(0, output.find('\0'));
    const std::size_t at = text.find("UUID");
    if (at == std::string::npos) return 0;
    const std::size_t cr = text.find('\r', at);
    // With "UUID" directly before the carriage return, cr is at + 4 and the unsigned length below
    // would wrap. For "UUID=ABCD" and a carriage return, n is 9 - 5 = 4.
    if (cr == std::string::npos || cr < at + 5) return 0;
    const std::size_t n = cr - (at + 5);
    if (n >= outSize) return 0;
    std::memcpy(out, text.data() + at + 5, n);
    out[n] = '\0';
    return 1;
}

int RunWmicUuid(char* out) {
    if (out == nullptr) return 0;
    const std::filesystem::path dir = platform::InstallDir();
    std::string output;
    if (!platform::RunProgramForOutput(dir / "wmic.exe", {"csproduct", "list", "full"}, dir, kWmicReadBytes,
                                       static_cast<DWORD>(kWmicWait.count()), &output))
        return 0;
    return ParseWmicUuid(output, out, kWmicOutSize);
}

int GetPcUuid(char* uuid) {
    char text[2048];
    std::memset(text, 0, sizeof text);
    // The result can be ignored: text is zeroed and written only on success, so a failure leaves
    // length 0.
    RunWmicUuid(text);
    LogPrint(2, "Check UUID = %s\n", text);
    const std::size_t length = std::strlen(text);
    if (length == 0) return -1;
    if (uuid != nullptr) {
        const std::size_t n = length < 127 ? length : 127;
        std::memcpy(uuid, text, n);
        uuid[n] = '\0';
    }
    // The full length, even when uuid received just the first 127 characters.
    return static_cast<int>(length);
}
