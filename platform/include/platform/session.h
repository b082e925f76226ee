// Terminal Services sessions: the active console session and its user.
#pragma once

#include <string>

#include "platform/wintypes.h"

namespace platform {

// WTSGetActiveConsoleSessionId: 0xFFFFFFFF when no session is attached to
// the console. Where logind is on the system bus (org.freedesktop.login1 has
// an owner; the bus from env DBUS_SYSTEM_BUS_ADDRESS, else the system's), the
// active session of seat0 when it is a graphical session (Type x11, wayland or
// mir) of Class user, and none while it is any other (a greeter, a lock
// screen, a text login): a decimal logind id is the id itself, any other id a
// stable value (never 0 or 0xFFFFFFFF), the same in every process.
// Without logind, the setting, read at every call so that the answer follows
// it while programs run: the file named by env NOVIQ_CONSOLE_SESSION_FILE,
// else RunDir()/console_session, holding a decimal id or "none", optionally
// followed by the session's user ("1 alice"); a missing or unreadable file
// means session 1.
DWORD ActiveConsoleSessionId();

constexpr DWORD kNoConsoleSession = 0xFFFFFFFF;

// Environment setting naming the console-session file, and the file used
// without it (in RunDir()).
constexpr const char* kConsoleSessionFileEnv = "NOVIQ_CONSOLE_SESSION_FILE";
constexpr const char* kConsoleSessionFileName = "console_session";

// WTSQuerySessionInformation(WTSUserName) for `sessionId`. Only the console
// session has a user here: with logind its session's user (Name), without it
// the one the setting names after the id. The user must be an account of the
// account database. false for any other session, kNoConsoleSession, a session
// without a user (the setting names none) or a user without an account.
bool SessionUserName(DWORD sessionId, std::string* userName);

}  // namespace platform
