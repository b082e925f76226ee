// A udev monitor read by a thread of its own, which a pipe wakes to end. Not
// part of the API.
#pragma once

#include <libudev.h>

#include <thread>

namespace platform {
namespace posix {

struct UdevThread {
    udev* context = nullptr;
    udev_monitor* monitor = nullptr;
    int wake[2] = {-1, -1};   // wake[0] turns readable when the thread is to end
    std::thread thread;

    // Ends the thread, then frees the rest; again it does nothing. An owner
    // whose members the thread uses calls it first, before they go.
    void Stop();
    ~UdevThread() { Stop(); }
};

}  // namespace posix
}  // namespace platform
