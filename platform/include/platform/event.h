// Events with Windows semantics (CreateEvent / SetEvent / ResetEvent /
// WaitForSingleObject), for waking threads of the same process.
#pragma once

#include <memory>

#include "platform/wintypes.h"

namespace platform {

class Event {
public:
    // manualReset: a signalled event stays signalled until Reset(); otherwise
    // one successful Wait() clears it (auto reset, one waiter released per Set).
    Event(bool manualReset, bool initialState);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();
    // WAIT_OBJECT_0 when signalled within timeoutMs, else WAIT_TIMEOUT.
    // INFINITE waits forever; 0 only tests the state.
    DWORD Wait(DWORD timeoutMs);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
