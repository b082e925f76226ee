/*
 * Ends a udev thread with a byte on its wake pipe and joins it before releasing the monitor, the
 * context and the pipe it may still use.
 */
#include "udev_thread.h"

#include <unistd.h>

#include <cerrno>

namespace platform {
namespace posix {

void UdevThread::Stop() {
    if (thread.joinable()) {
        const char stop = 1;
        while (::write(wake[1], &stop, 1) < 0 && errno == EINTR) {
        }
        thread.join();
    }
    if (monitor) udev_monitor_unref(monitor);
    if (context) udev_unref(context);
    monitor = nullptr;
    context = nullptr;
    for (int& fd : wake) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

}  // namespace posix
}  // namespace platform
