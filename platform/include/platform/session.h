// Terminal Services sessions: the active console session and its user.
#pragma once

#include <string>

#include "platform/wintypes.h"

namespace platform {

// WTSGetActiveConsoleSessionId: 0xFFFFFFFF when no session is attached to
// the console. Read at every call, so the answer follows the setting while
// programs run: the file named by env NOVIQ_CONSOLE_SESSION_FILE, else
// RunDir()/console_session, holding a decimal id or "none"; a missing or
// unreadable file means session 1.
DWORD ActiveConsoleSessionId();

constexpr DWORD kNoConsoleSession = 0xFFFFFFFF;

// Environment setting naming the console-session file, and the file used
// without it (in RunDir()).
constexpr const char* kConsoleSessionFileEnv = "NOVIQ_CONSOLE_SESSION_FILE";
constexpr const char* kConsoleSessionFileName = "console_session";

// WTSQuerySessionInformation(WTSUserName) for `sessionId`. false for
// kNoConsoleSession or when the name cannot be found. Here the user of
// the session is the account the process runs as.
bool SessionUserName(DWORD sessionId, std::string* userName);

}  // namespace platform
