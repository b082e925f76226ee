#include "platform/session.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <vector>

#include "internal.h"
#include "platform/process.h"

namespace platform {

namespace {

// The setting's two fields: the session id (text) and the user named after it.
bool ReadSessionSetting(std::string* idText, std::string* user) {
    const char* env = std::getenv(kConsoleSessionFileEnv);
    std::filesystem::path file =
        (env != nullptr && *env != '\0') ? std::filesystem::path(env) : RunDir() / kConsoleSessionFileName;
    std::string text;
    if (!posix::ReadSmallFile(file, &text, 512)) return false;
    std::istringstream in(text);
    in >> *idText >> *user;
    return true;
}

bool AccountExists(const std::string& name) {
    passwd pw{};
    passwd* result = nullptr;
    std::vector<char> buf(16384);
    return ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr;
}

DWORD ParseSessionId(const std::string& text) {
    if (text.empty()) return 1;
    if (posix::AsciiLower(text) == "none") return kNoConsoleSession;
    char* end = nullptr;
    unsigned long long id = std::strtoull(text.c_str(), &end, 10);
    if (text[0] < '0' || text[0] > '9' || *end != '\0' || id > 0xFFFFFFFFull) return 1;
    return static_cast<DWORD>(id);
}

}  // namespace

DWORD ActiveConsoleSessionId() {
    std::string idText, user;
    if (!ReadSessionSetting(&idText, &user)) return 1;
    return ParseSessionId(idText);
}

bool SessionUserName(DWORD sessionId, std::string* userName) {
    if (sessionId == kNoConsoleSession || userName == nullptr) return false;
    std::string idText, user;
    const bool haveSetting = ReadSessionSetting(&idText, &user);
    // Only the console session is known here; others have no user.
    if (sessionId != (haveSetting ? ParseSessionId(idText) : 1)) return false;
    if (!user.empty()) {
        if (!AccountExists(user)) return false;
        *userName = user;
        return true;
    }
    passwd pw{};
    passwd* result = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr)
        return false;
    *userName = pw.pw_name;
    return true;
}

}  // namespace platform
