// Terminal Services sessions: the active console session and its user.
#pragma once

#include <string>

#include "platform/wintypes.h"

namespace platform {

// WTSGetActiveConsoleSessionId: 0xFFFFFFFF when no session is attached to
// the console. Read at every call, so the answer follows the setting while
// programs run: the file named by env NOVIQ_CONSOLE_SESSION_FILE, else
// RunDir()/console_session, holding a decimal id or "none", optionally
// followed by the session's user ("1 alice"); a missing or unreadable file
// means session 1.
DWORD ActiveConsoleSessionId();

constexpr DWORD kNoConsoleSession = 0xFFFFFFFF;

// Environment setting naming the console-session file, and the file used
// without it (in RunDir()).
constexpr const char* kConsoleSessionFileEnv = "NOVIQ_CONSOLE_SESSION_FILE";
constexpr const char* kConsoleSessionFileName = "console_session";

// WTSQuerySessionInformation(WTSUserName) for `sessionId`. Only the console
// session has a user here: the one the setting names after the id, which
// must be an account of the account database, else the account this process
// runs as. false for any other session, kNoConsoleSession, or a named user
// that has no account.
bool SessionUserName(DWORD sessionId, std::string* userName);

}  // namespace platform
