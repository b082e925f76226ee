#include "platform/session.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <map>
#include <sstream>
#include <vector>

#include "account.h"
#include "internal.h"
#include "logind.h"
#include "session_env.h"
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

DWORD ParseSessionId(const std::string& text) {
    if (text.empty()) return 1;
    if (posix::AsciiLower(text) == "none") return kNoConsoleSession;
    char* end = nullptr;
    unsigned long long id = std::strtoull(text.c_str(), &end, 10);
    if (text[0] < '0' || text[0] > '9' || *end != '\0' || id > 0xFFFFFFFFull) return 1;
    return static_cast<DWORD>(id);
}

bool AccountHome(const std::string& name, std::string* home, uid_t* uid = nullptr) {
    passwd pw{};
    passwd* result = nullptr;
    std::vector<char> buf(16384);
    if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr) return false;
    *home = pw.pw_dir != nullptr ? pw.pw_dir : "";
    if (uid != nullptr) *uid = pw.pw_uid;
    return true;
}

// The user's side answers within this, the start included, or not at all
// for this start: the launcher runs on the watchdog's one-second tick.
constexpr DWORD kUserSideTimeoutMs = 1000;

}  // namespace

namespace posix {

bool SessionUserEnvironment(DWORD sessionId, std::string* user, std::vector<std::string>* env,
                            std::vector<std::string>* withheld) {
    if (sessionId == kNoConsoleSession || user == nullptr) return false;
    if (env != nullptr) env->clear();
    ConsoleSession session;
    switch (QueryConsoleSession(&session)) {
        case LogindAnswer::kSession: {
            std::string home;
            if (SessionIdFromText(session.id) != sessionId || session.user.empty() ||
                !AccountHome(session.user, &home))
                return false;
            *user = session.user;
            if (env == nullptr) return true;
            if (withheld != nullptr) {
                withheld->assign(std::begin(posix::kSessionEnvNames), std::end(posix::kSessionEnvNames));
                withheld->insert(withheld->end(), {"HOME", "USER", "LOGNAME", "XDG_SESSION_ID"});
            }
            // What a program the user starts in the session has: its display,
            // cookie and session bus live only in the user's manager (GNOME on
            // Wayland gives logind no Display; GDM and SDDM keep the cookie
            // in files of their own). logind's runtime folder is named unless
            // the account's own look found it missing.
            posix::SessionFacts facts;
            posix::Account account;
            if (!session.runtimePath.empty() && posix::LookUpAccount(session.user, &account))
                posix::ReadSessionFacts(account, session.runtimePath, true, kUserSideTimeoutMs, &facts);
            std::map<std::string, std::string> values = facts.values;
            if (values.count("DISPLAY") == 0 && !session.display.empty()) values["DISPLAY"] = session.display;
            if (values.count("XDG_RUNTIME_DIR") == 0 && !session.runtimePath.empty() &&
                facts.folder != posix::SessionFacts::Folder::kNotOwn)
                values["XDG_RUNTIME_DIR"] = session.runtimePath;
            for (const char* name : posix::kSessionEnvNames) {
                auto it = values.find(name);
                if (it != values.end()) env->push_back(it->first + "=" + it->second);
            }
            env->push_back("HOME=" + home);
            env->push_back("USER=" + session.user);
            env->push_back("LOGNAME=" + session.user);
            env->push_back("XDG_SESSION_ID=" + session.id);
            return true;
        }
        case LogindAnswer::kNoSession:
            return false;
        case LogindAnswer::kNoLogind:
            break;
    }
    std::string idText, named;
    const bool haveSetting = ReadSessionSetting(&idText, &named);
    // Only the console session is known here, and only a user the setting names.
    if (sessionId != (haveSetting ? ParseSessionId(idText) : 1)) return false;
    std::string home;
    uid_t uid = 0;
    if (named.empty() || !AccountHome(named, &home, &uid)) return false;
    *user = named;
    if (env == nullptr) return true;
    // The account's own home and runtime folder in place of the caller's; the
    // display is the caller's, as the setting has none.
    if (const char* display = std::getenv("DISPLAY"); display != nullptr && *display != '\0')
        env->push_back(std::string("DISPLAY=") + display);
    env->push_back("HOME=" + home);
    env->push_back("USER=" + named);
    env->push_back("LOGNAME=" + named);
    // Named only when the account finds it its own: without logind nobody made it for the session.
    posix::Account account;
    posix::SessionFacts facts;
    const std::string runtime = "/run/user/" + std::to_string(uid);
    if (posix::LookUpAccount(named, &account) &&
        posix::ReadSessionFacts(account, runtime, false, kUserSideTimeoutMs, &facts) &&
        facts.folder == posix::SessionFacts::Folder::kOwn)
        env->push_back("XDG_RUNTIME_DIR=" + runtime);
    return true;
}

}  // namespace posix

DWORD ActiveConsoleSessionId() {
    posix::ConsoleSession session;
    switch (posix::QueryConsoleSession(&session)) {
        case posix::LogindAnswer::kSession: return posix::SessionIdFromText(session.id);
        case posix::LogindAnswer::kNoSession: return kNoConsoleSession;
        case posix::LogindAnswer::kNoLogind: break;
    }
    std::string idText, user;
    if (!ReadSessionSetting(&idText, &user)) return 1;
    return ParseSessionId(idText);
}

bool SessionUserName(DWORD sessionId, std::string* userName) {
    return posix::SessionUserEnvironment(sessionId, userName, nullptr);
}

}  // namespace platform
