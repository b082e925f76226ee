// Helpers shared by the POSIX implementation files (not part of the API).
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include <netinet/in.h>

#include "platform/wintypes.h"

namespace platform {
class TcpConnection;
namespace posix {

// errno -> Windows status code.
DWORD WinErrorFromErrno(int err);
// errno -> Winsock error number.
int WsaErrorFromErrno(int err);

// RunDir(), created when missing. Empty path (and *err) on failure.
std::filesystem::path EnsureRunDir(std::error_code* err);

// A file-name-safe form of an object name: [A-Za-z0-9_.-] kept, every other
// byte as %XX; a long name is shortened and made unique with a hash. Never
// empty, never "." or "..", never contains '/'.
std::string SafeFileName(const std::string& name);

// Text of a whole small file; false when it cannot be read.
bool ReadSmallFile(const std::filesystem::path& file, std::string* text, std::size_t maxBytes = 65536);

// Lower-case ASCII copy.
std::string AsciiLower(std::string s);

// Milliseconds left until deadline (steady clock, ms); INFINITE passes through.
int PollTimeout(DWORD timeoutMs, unsigned long long startMs);
unsigned long long SteadyMs();

// The local and remote addresses of a connection; false when closed.
bool SocketEnds(const TcpConnection& connection, struct sockaddr_in* self, struct sockaddr_in* peer);

// Reaps child processes whose records were dropped while they ran.
void ReapDroppedChildren();
// A child of ours that still runs, to be reaped by ReapDroppedChildren.
void DropChild(int pid);
// Whether a child given to DropChild is not reaped yet (so the pid is still
// that child's): right after ReapDroppedChildren, whether it still runs.
bool IsDroppedChild(int pid);

}  // namespace posix
}  // namespace platform
