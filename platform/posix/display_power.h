// The console display's power state from the DRM connectors, for a power
// registration (system_events.h).
#pragma once

#include <memory>
#include <string>

namespace platform {
namespace posix {

class DisplayPowerWatch {
public:
    // Posts the display state to the window titled `title` as
    // WM_POWERBROADCAST / PBT_POWERSETTINGCHANGE (data {1} on, {0} off) before
    // it returns, then again on each change while the watch lives. null when
    // nothing can be watched (no udev, no thread): the state has been posted
    // then all the same.
    static std::unique_ptr<DisplayPowerWatch> Start(const std::string& title);
    // Once it returns, nothing more is posted.
    ~DisplayPowerWatch();
    DisplayPowerWatch(const DisplayPowerWatch&) = delete;
    DisplayPowerWatch& operator=(const DisplayPowerWatch&) = delete;

    struct Impl;
    explicit DisplayPowerWatch(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace posix
}  // namespace platform
