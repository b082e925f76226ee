#include "platform/session.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "internal.h"
#include "platform/process.h"

namespace platform {

DWORD ActiveConsoleSessionId() {
    const char* env = std::getenv(kConsoleSessionFileEnv);
    std::filesystem::path file =
        (env != nullptr && *env != '\0') ? std::filesystem::path(env) : RunDir() / kConsoleSessionFileName;
    std::string text;
    if (!posix::ReadSmallFile(file, &text, 64)) return 1;
    auto first = text.find_first_not_of(" \t\r\n");
    auto last = text.find_last_not_of(" \t\r\n");
    if (first == std::string::npos) return 1;
    text = text.substr(first, last - first + 1);
    if (posix::AsciiLower(text) == "none") return kNoConsoleSession;
    char* end = nullptr;
    unsigned long long id = std::strtoull(text.c_str(), &end, 10);
    if (text[0] < '0' || text[0] > '9' || *end != '\0' || id > 0xFFFFFFFFull) return 1;
    return static_cast<DWORD>(id);
}

bool SessionUserName(DWORD sessionId, std::string* userName) {
    if (sessionId == kNoConsoleSession || userName == nullptr) return false;
    passwd pw{};
    passwd* result = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr)
        return false;
    *userName = pw.pw_name;
    return true;
}

}  // namespace platform
