/*
 * Translates errno values for callers that expect Windows codes, and supplies the file, name and
 * time helpers beside them. No helper keeps state between calls. SteadyMs and PollTimeout belong
 * together: a caller notes the start once with SteadyMs, then asks PollTimeout before each wait
 * how much is left.
 */
#include "internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>

#include "platform/process.h"

namespace platform {
namespace posix {

// Several errno values share one status, so the result cannot be turned back. An unlisted value
// becomes ERROR_GEN_FAILURE, never success.
DWORD WinErrorFromErrno(int err) {
    switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG: return ERROR_INVALID_NAME;
    case EBUSY:
    // EAGAIN is the same number on Linux, so it lands here too, and a case of its own would not
    // compile.
    case EWOULDBLOCK: return ERROR_SHARING_VIOLATION;
    case ENOEXEC: return ERROR_BAD_FORMAT;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ENOSPC:
    case EIO: return ERROR_WRITE_FAULT;
    default: return ERROR_GEN_FAILURE;
    }
}

// Unlike WinErrorFromErrno, 0 has no case and gives WSAEINVAL: call this only after a failure.
int WsaErrorFromErrno(int err) {
    switch (err) {
    case EINTR: return WSAEINTR;
    case EBADF: return WSAEBADF;
    case EACCES:
    case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE:
    case ENFILE: return WSAEMFILE;
    case EAGAIN: return WSAEWOULDBLOCK;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET: return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM: return WSAENOBUFS;
    case ENOTCONN: return WSAENOTCONN;
    case EPIPE:
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    default: return WSAEINVAL;
    }
}

// A folder that already exists is no error. On success *err is left as it was.
std::filesystem::path EnsureRunDir(std::error_code* err) {
    std::filesystem::path dir = RunDir();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        if (err) *err = ec;
        return {};
    }
    return dir;
}

// '%' is itself escaped, so two different names that stay within the length limit never give the
// same result. Example: ".a/b" becomes "%2Ea%2Fb".
std::string SafeFileName(const std::string& name) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        // A dot is kept only after another character: "." becomes "%2E" and ".." becomes "%2E.".
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '_' || c == '-' || (c == '.' && !out.empty());
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    // No other name gives a lone "%", since an escape has two hex digits after it.
    if (out.empty()) out = "%";
    constexpr std::size_t kMax = 64;
    if (out.size() > kMax) {
        // FNV-1a over the whole name keeps long names apart.
        uint64_t h = 1469598103934665603ull;
        for (unsigned char c : name) {
            h ^= c;
            h *= 1099511628211ull;
        }
        char tail[20];
        std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(h));
        // 47 characters are kept and the tail adds 17 ('~' and 16 digits), 64 in all. '~' is
        // escaped in ordinary names, so a shortened name cannot equal an unshortened one.
        out = out.substr(0, kMax - 17) + tail;
    }
    return out;
}

// A file longer than maxBytes is cut there and still counts as read. It is read until the end
// without asking its size, which also suits files that report size 0, as under /proc. *text
// changes only on success.
bool ReadSmallFile(const std::filesystem::path& file, std::string* text, std::size_t maxBytes) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string data;
    char buf[4096];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
        if (data.size() > maxBytes) {
            data.resize(maxBytes);
            break;
        }
    }
    ::close(fd);
    if (ok) *text = std::move(data);
    return ok;
}

std::string AsciiLower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Unaffected by changes to the system time; only differences between two values mean anything.
unsigned long long SteadyMs() {
    using namespace std::chrono;
    return static_cast<unsigned long long>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// startMs is when the wait began, not its end. With start 1000, timeout 500 and now 1200 the
// result is 300; from 1500 on it is 0. INFINITE becomes -1, poll's wait without limit.
int PollTimeout(DWORD timeoutMs, unsigned long long startMs) {
    if (timeoutMs == INFINITE) return -1;
    unsigned long long now = SteadyMs();
    unsigned long long end = startMs + timeoutMs;
    if (now >= end) return 0;
    unsigned long long left = end - now;
    // A DWORD can exceed int: 3000000000 ms left gives 2147483647, so a caller must ask again
    // after the wait to cover the rest.
    return left > 0x7FFFFFFFull ? 0x7FFFFFFF : static_cast<int>(left);
}

}  // namespace posix
}  // namespace platform
