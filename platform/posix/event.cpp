/*
 * A Windows-style event object built from a flag, a mutex and a condition variable. Set raises the
 * flag and wakes waiters, and it stays raised if nobody waits, so a later Wait returns at once.
 */
#include "platform/event.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform {

struct Event::Impl {
    std::mutex mutex;
    std::condition_variable cv;
    bool manualReset;
    bool signalled;
};

Event::Event(bool manualReset, bool initialState) : impl_(new Impl) {
    impl_->manualReset = manualReset;
    impl_->signalled = initialState;
}

Event::~Event() = default;

void Event::Set() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->signalled = true;
    if (impl_->manualReset)
        impl_->cv.notify_all();
    else
        impl_->cv.notify_one();
}

void Event::Reset() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->signalled = false;
}

DWORD Event::Wait(DWORD timeoutMs) {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    // Checked under the lock before sleeping and after each wakeup, so spurious wakeups do not end
    // the wait.
    auto ready = [this] { return impl_->signalled; };
    if (timeoutMs == INFINITE) {
        impl_->cv.wait(lock, ready);
    } else if (!impl_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
        return WAIT_TIMEOUT;
    }
    // An auto-reset event lets one waiter through per signal; clearing under the same lock keeps a
    // second from taking it too.
    if (!impl_->manualReset) impl_->signalled = false;
    return WAIT_OBJECT_0;
}

}  // namespace platform
