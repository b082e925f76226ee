#include "platform/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "internal.h"

namespace platform {

struct SingleInstance::Impl {
    int fd = -1;
};

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The file stays: removing it could let two holders lock different files.
SingleInstance::~SingleInstance() { ::close(impl_->fd); }

std::unique_ptr<SingleInstance> SingleInstance::Acquire(const std::string& name, DWORD* error) {
    auto fail = [error](DWORD e) -> std::unique_ptr<SingleInstance> {
        if (error) *error = e;
        return nullptr;
    };
    if (name.empty()) return fail(ERROR_INVALID_PARAMETER);
    std::error_code ec;
    std::filesystem::path dir = posix::EnsureRunDir(&ec);
    if (dir.empty()) return fail(ERROR_PATH_NOT_FOUND);
    std::filesystem::path file = dir / ("sem_" + posix::SafeFileName(name) + ".lock");
    // The lock is on the open file, so it is not inherited by programs we
    // start (close-on-exec) and ends with this process.
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(posix::WinErrorFromErrno(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        ::close(fd);
        return fail(e == EWOULDBLOCK ? ERROR_ALREADY_EXISTS : posix::WinErrorFromErrno(e));
    }
    auto impl = std::make_unique<Impl>();
    impl->fd = fd;
    if (error) *error = ERROR_SUCCESS;
    return std::make_unique<SingleInstance>(std::move(impl));
}

}  // namespace platform
