// What a session's program takes from its user's side, and how it is read:
// the user's runtime folder and user bus are the user's, so a program of
// ours, run as the user, looks at them and writes what it found to a pipe;
// the caller reads only that pipe, bounded in time and size. Not part of the
// API.
//
// The answer is a series of records, each ended by a NUL byte:
//   "folder=1" / "folder=0"   the runtime folder is / is not a folder of the account's own
//   "env:NAME=value"           one entry of the manager's Environment, NAME one of kSessionEnvNames
//   "end"                      the manager answered; the entries before it are all it named
// "folder" comes first; the entries count only when "end" follows them.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "platform/wintypes.h"

namespace platform {
namespace posix {

struct Account;

// The program, beside the service in the installation folder.
constexpr const char* kSessionEnvProgram = "noviq-session-env";

// What a program in a session takes from its user's systemd manager.
constexpr const char* kSessionEnvNames[] = {"DISPLAY",          "XAUTHORITY",      "WAYLAND_DISPLAY",
                                            "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "XDG_SESSION_TYPE",
                                            "XDG_CURRENT_DESKTOP"};

// More than this is no answer: seven names' values take far less.
constexpr std::size_t kSessionEnvMaxBytes = 32 * 1024;

inline bool IsSessionEnvName(std::string_view name) {
    for (const char* known : kSessionEnvNames)
        if (name == known) return true;
    return false;
}

struct SessionFacts {
    enum class Folder { kUnknown, kOwn, kNotOwn };
    Folder folder = Folder::kUnknown;
    bool managerAnswered = false;
    std::map<std::string, std::string> values;   // of kSessionEnvNames; a repeated name takes its last value
};

// Reads the answer `bytes` (what arrived before the deadline; a record
// without its NUL is cut off and does not count). false, with *facts left
// as "no answer", when it is malformed or longer than kSessionEnvMaxBytes.
bool ParseSessionEnvAnswer(std::string_view bytes, SessionFacts* facts);

// Runs the program as `account` on `runtimeFolder` (asking the manager on
// its "bus" socket only with askManager) and reads its answer, all within
// about timeoutMs from the call. The program is ended at the deadline and
// never waited for: one stuck in the user's file system is reaped later, and
// while it is stuck no other is started (no answer at once). false, with
// *facts as "no answer", when there was none.
bool ReadSessionFacts(const Account& account, const std::string& runtimeFolder, bool askManager, DWORD timeoutMs,
                      SessionFacts* facts);

}  // namespace posix
}  // namespace platform
