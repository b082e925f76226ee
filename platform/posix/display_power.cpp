// The console display state (GUID_CONSOLE_DISPLAY_STATE on Windows) from the
// DRM connectors' "status", "enabled" and "dpms" attributes, read through
// libudev so that a udev testbed feeds it as it feeds the device notifications.
// Only a connector that is connected and enabled counts: a panel the desktop
// turned off (a closed lid beside an external monitor) stays connected with
// its dpms left On, and must not hold the display on.
#include "display_power.h"

#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "platform/window.h"
#include "platform/wintypes.h"
#include "udev_thread.h"

namespace platform {
namespace posix {

namespace {

// The kernel sends no uevent when a connector's dpms changes: read it this often.
constexpr int kPollMs = 1000;

// An attribute's text without the line end the kernel's files have.
std::string Text(const char* s) {
    std::string t = s ? s : "";
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ' || t.back() == '\t')) t.pop_back();
    return t;
}

// On while any connected and enabled connector is on; with none (a headless
// machine) on too. A connector whose dpms cannot be read, or reads as
// something unknown, counts as on, and one whose "enabled" cannot be read
// counts as enabled: the controller is never detached on a guess.
bool ReadDisplayOn(udev* context) {
    if (context == nullptr) return true;
    udev_enumerate* e = udev_enumerate_new(context);
    if (e == nullptr) return true;
    bool anyCounted = false;
    bool anyOn = false;
    if (udev_enumerate_add_match_subsystem(e, "drm") >= 0 && udev_enumerate_scan_devices(e) >= 0) {
        for (udev_list_entry* it = udev_enumerate_get_list_entry(e); it && !anyOn; it = udev_list_entry_get_next(it)) {
            const char* path = udev_list_entry_get_name(it);
            udev_device* dev = path ? udev_device_new_from_syspath(context, path) : nullptr;
            if (dev == nullptr) continue;
            if (Text(udev_device_get_sysattr_value(dev, "status")) == "connected" &&
                Text(udev_device_get_sysattr_value(dev, "enabled")) != "disabled") {
                anyCounted = true;
                const std::string dpms = Text(udev_device_get_sysattr_value(dev, "dpms"));
                anyOn = dpms != "Off" && dpms != "Standby" && dpms != "Suspend";
            }
            udev_device_unref(dev);
        }
    }
    udev_enumerate_unref(e);
    return anyOn || !anyCounted;
}

}  // namespace

// Without netlink there is no monitor: the connectors are polled only.
struct DisplayPowerWatch::Impl : UdevThread {
    std::string title;
    int posted = -1;   // the state the window last took; touched by one thread at a time

    // The thread uses these members: it ends before they go.
    ~Impl() { Stop(); }

    // A post the window did not take (queue full for a second, window gone)
    // is tried again at the next look.
    void Check() {
        const int on = ReadDisplayOn(context) ? 1 : 0;
        if (on == posted) return;
        const uint8_t data = static_cast<uint8_t>(on);
        if (PostWindowMessage(title, WM_POWERBROADCAST, PBT_POWERSETTINGCHANGE, 0, &data, 1)) posted = on;
    }

    // Any drm event (a connector plugged, a card gone ...) is a reason to
    // look; what it says is read from the attributes. A burst is one look.
    bool DrainEvents(int fd) {
        bool any = false;
        for (int i = 0; i < 1000; ++i) {
            pollfd p = {fd, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) break;
            udev_device* dev = udev_monitor_receive_device(monitor);
            if (dev) udev_device_unref(dev);
            any = true;
        }
        return any;
    }

    void Run() {
        int fd = monitor ? udev_monitor_get_fd(monitor) : -1;
        auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPollMs);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
            pollfd p[2] = {{wake[0], POLLIN, 0}, {fd, POLLIN, 0}};
            const int n = ::poll(p, fd >= 0 ? 2 : 1, static_cast<int>(std::max<int64_t>(0, left.count())));
            if (n < 0 && errno != EINTR) return;
            if (n < 0) continue;
            if (p[0].revents != 0) return;
            bool look = false;
            if (fd >= 0 && (p[1].revents & (POLLHUP | POLLNVAL))) {
                fd = -1;   // polled only from now on
            } else if (fd >= 0 && (p[1].revents & POLLERR)) {
                // Events were lost (a full socket buffer): the receive clears
                // the error, and a look makes up for them.
                udev_device* dev = udev_monitor_receive_device(monitor);
                if (dev) udev_device_unref(dev);
                look = true;
            } else if (fd >= 0 && (p[1].revents & POLLIN)) {
                look = DrainEvents(fd);
            }
            if (std::chrono::steady_clock::now() >= next) {
                look = true;
                next = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPollMs);
            }
            if (look) Check();
        }
    }
};

DisplayPowerWatch::DisplayPowerWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DisplayPowerWatch::~DisplayPowerWatch() = default;

std::unique_ptr<DisplayPowerWatch> DisplayPowerWatch::Start(const std::string& title) {
    auto impl = std::make_unique<Impl>();
    impl->title = title;
    impl->context = udev_new();
    if (impl->context != nullptr) {
        // Listening before the first look: a change right after it is not missed.
        impl->monitor = udev_monitor_new_from_netlink(impl->context, "udev");
        if (impl->monitor != nullptr &&
            (udev_monitor_filter_add_match_subsystem_devtype(impl->monitor, "drm", nullptr) < 0 ||
             udev_monitor_enable_receiving(impl->monitor) < 0)) {
            udev_monitor_unref(impl->monitor);
            impl->monitor = nullptr;
        }
    }
    impl->Check();
    if (impl->context == nullptr || ::pipe2(impl->wake, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
    Impl* raw = impl.get();
    try {
        impl->thread = std::thread([raw] { raw->Run(); });
    } catch (...) {
        return nullptr;
    }
    return std::make_unique<DisplayPowerWatch>(std::move(impl));
}

}  // namespace posix
}  // namespace platform
