#include "platform/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "internal.h"
#include "platform/process.h"

namespace platform {

struct SingleInstance::Impl {
    int fd = -1;
};

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The file stays: removing it could let two holders lock different files.
SingleInstance::~SingleInstance() { ::close(impl_->fd); }

namespace {

std::unique_ptr<SingleInstance> Fail(DWORD e, const std::string& text, DWORD* error, std::string* why) {
    if (error) *error = e;
    if (why) *why = text;
    return nullptr;
}

std::string ErrnoText(int e) { return std::system_category().message(e); }

// Locks `file` (relative to dirFd), made when missing. `shown` names it in *why.
std::unique_ptr<SingleInstance> LockFile(int dirFd, const std::filesystem::path& file,
                                         const std::filesystem::path& shown, DWORD* error, std::string* why) {
    // The lock is on the open file, so it is not inherited by programs we
    // start (close-on-exec) and ends with this process.
    int fd = ::openat(dirFd, file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        const int e = errno;
        return Fail(posix::WinErrorFromErrno(e), shown.string() + ": " + ErrnoText(e), error, why);
    }
    // Where every account may create files, another one could make the file
    // first and hold it: only our own counts.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
        ::close(fd);
        return Fail(ERROR_ACCESS_DENIED, shown.string() + ": owned by another account", error, why);
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        ::close(fd);
        if (e == EWOULDBLOCK) {
            return Fail(ERROR_ALREADY_EXISTS, shown.string() + ": held by another process", error, why);
        }
        return Fail(posix::WinErrorFromErrno(e), shown.string() + ": " + ErrnoText(e), error, why);
    }
    auto impl = std::make_unique<SingleInstance::Impl>();
    impl->fd = fd;
    if (error) *error = ERROR_SUCCESS;
    return std::make_unique<SingleInstance>(std::move(impl));
}

}  // namespace

std::unique_ptr<SingleInstance> SingleInstance::Acquire(const std::string& name, DWORD* error, std::string* why) {
    if (name.empty()) return Fail(ERROR_INVALID_PARAMETER, "empty name", error, why);
    std::error_code ec;
    std::filesystem::path dir = posix::EnsureRunDir(&ec);
    if (dir.empty()) return Fail(ERROR_PATH_NOT_FOUND, RunDir().string() + ": " + ec.message(), error, why);
    std::filesystem::path file = dir / ("sem_" + posix::SafeFileName(name) + ".lock");
    return LockFile(AT_FDCWD, file, file, error, why);
}

std::unique_ptr<SingleInstance> SingleInstance::AcquirePerUser(const std::string& name, DWORD* error,
                                                               std::string* why) {
    if (name.empty()) return Fail(ERROR_INVALID_PARAMETER, "empty name", error, why);
    const char* env = std::getenv("XDG_RUNTIME_DIR");
    if (env == nullptr || *env == '\0') return Fail(ERROR_PATH_NOT_FOUND, "XDG_RUNTIME_DIR is not set", error, why);
    const std::filesystem::path dir = env;
    if (!dir.is_absolute()) {
        return Fail(ERROR_PATH_NOT_FOUND, "XDG_RUNTIME_DIR " + dir.string() + " is not an absolute path", error, why);
    }
    // The folder is judged on the descriptor the file is then made in, so it
    // cannot be swapped in between.
    int dirFd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        const int e = errno;
        return Fail(posix::WinErrorFromErrno(e), dir.string() + ": " + ErrnoText(e), error, why);
    }
    struct stat st {};
    std::string wrong;
    if (::fstat(dirFd, &st) != 0) {
        wrong = ErrnoText(errno);
    } else if (st.st_uid != ::geteuid()) {
        wrong = "owned by another account";
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        wrong = "writable by group or others";
    }
    if (!wrong.empty()) {
        ::close(dirFd);
        return Fail(ERROR_ACCESS_DENIED, dir.string() + ": " + wrong, error, why);
    }
    // The folder is shared with the account's other software.
    const std::string file = "noviq_sem_" + posix::SafeFileName(name) + ".lock";
    auto held = LockFile(dirFd, file, dir / file, error, why);
    ::close(dirFd);
    return held;
}

}  // namespace platform
