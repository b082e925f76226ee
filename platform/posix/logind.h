// logind on the system bus (sd-bus): the console's active session, its user
// and display, and the id mapping shared by the queries and the session
// events. Not part of the API.
#pragma once

#include <systemd/sd-bus.h>

#include <string>
#include <vector>

#include "platform/wintypes.h"

namespace platform {
namespace posix {

constexpr const char* kLogindService = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
constexpr const char* kLogindSeat0Path = "/org/freedesktop/login1/seat/seat0";
constexpr const char* kLogindSeat = "org.freedesktop.login1.Seat";
constexpr const char* kLogindSessionPrefix = "/org/freedesktop/login1/session";
constexpr const char* kLogindSession = "org.freedesktop.login1.Session";
constexpr const char* kLogindUser = "org.freedesktop.login1.User";

// A session id of logind as the DWORD of this layer, the same in every
// process: a decimal id is itself, any other text a stable hash with the top
// bit set that is never 0 or kNoConsoleSession.
DWORD SessionIdFromText(const std::string& id);

// What a program started in the console session needs.
struct ConsoleSession {
    std::string id;            // logind's text
    std::string user;          // Name
    std::string display;       // Display ("" when it has none)
    std::string runtimePath;   // RuntimePath of its user ("" when unknown)
};

// The system bus when org.freedesktop.login1 has an owner on it, else null
// (the caller unrefs it).
sd_bus* OpenLogindBus();
// The active session of seat0 ("" when none or unknown); its object path to
// *sessionPath when given.
std::string Seat0ActiveSession(sd_bus* bus, std::string* sessionPath = nullptr);

// Whether a session of this Type and Class is a session of the service: a
// graphical one of a user, as every Windows session has a desktop. A greeter,
// a lock screen, a text or ssh login is none.
bool IsDesktopSession(const std::string& type, const std::string& sessionClass);
// The same for the session object at `sessionPath`, asked of logind (two
// calls); false when logind cannot tell.
bool DesktopSession(sd_bus* bus, const std::string& sessionPath);

// logind's sessions (ListSessions): id and object path. false when it cannot
// be asked.
struct SessionRef {
    std::string id;
    std::string path;
};
bool ListSessions(sd_bus* bus, std::vector<SessionRef>* sessions);

enum class LogindAnswer { kNoLogind, kNoSession, kSession };

// The active session of seat0 when it is a desktop session (kNoSession while
// it is any other). kNoLogind when there is no system bus or
// org.freedesktop.login1 has no owner on it: the caller then uses the setting.
LogindAnswer QueryConsoleSession(ConsoleSession* session);

// The user of session `sessionId` and the variables that a program started
// for it gets on top of the caller's environment ("NAME=value"). With
// logind: DISPLAY, XAUTHORITY, WAYLAND_DISPLAY, DBUS_SESSION_BUS_ADDRESS,
// XDG_RUNTIME_DIR, XDG_SESSION_TYPE and XDG_CURRENT_DESKTOP as the user's
// systemd manager holds them (its Environment on <RuntimePath>/bus, read by
// the session-env program as the user: session_env.h), HOME, USER and
// LOGNAME of the account and XDG_SESSION_ID; *withheld (optional) lists all
// these names, whose caller's values the program never gets. Without the
// manager's answer (no bus, no manager, no answer within about a second)
// DISPLAY is the session's Display and XDG_RUNTIME_DIR its user's
// RuntimePath unless the user's look found it missing or not the user's own,
// and XAUTHORITY is left to the account's ~/.Xauthority; these two also stand
// in for a manager that names no DISPLAY or XDG_RUNTIME_DIR. On the setting's
// path: the account's home, the runtime folder when the user's look finds it
// the user's own, and the caller's display. false when the session has no
// user.
bool SessionUserEnvironment(DWORD sessionId, std::string* user, std::vector<std::string>* env,
                            std::vector<std::string>* withheld = nullptr);

}  // namespace posix
}  // namespace platform
