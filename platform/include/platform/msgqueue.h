// Thread message queues with Windows semantics (PostThreadMessage,
// GetMessage, PeekMessage, MsgWaitForMultipleObjects on the queue).
//  - A thread has a queue only once it asks for one: EnsureThreadQueue(),
//    GetThreadMsg(), PeekThreadMsg() and WaitThreadMsg() create it, as the
//    first PeekMessage does on Windows. The queue goes away with its thread.
//  - A post to a thread without a queue fails (ERROR_INVALID_THREAD_ID); a
//    queue holds at most kMaxThreadQueue waiting messages, a post to a full
//    queue fails (ERROR_NOT_ENOUGH_QUOTA).
#pragma once

#include <cstddef>

#include "platform/wintypes.h"

namespace platform {

// Thread id as GetCurrentThreadId gives it. Ids are never 0; on this
// platform an id is never reused within a process.
typedef DWORD ThreadId;

constexpr std::size_t kMaxThreadQueue = 10000;

struct ThreadMsg {
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
};

ThreadId CurrentThreadId();

// Creates the calling thread's queue if it has none.
void EnsureThreadQueue();

// Posts to the queue of thread `thread`. false on failure; *error (optional)
// gets ERROR_INVALID_THREAD_ID or ERROR_NOT_ENOUGH_QUOTA.
bool PostThreadMsg(ThreadId thread, UINT message, WPARAM wParam, LPARAM lParam,
                   DWORD* error = nullptr);

// Posts WM_QUIT (wParam = exitCode) to the calling thread's own queue.
void PostQuitMsg(int exitCode);

// Blocks until a message arrives and removes it (GetMessage): returns 1 for a
// message, 0 for WM_QUIT (msg still filled), -1 on error (msg null).
int GetThreadMsg(ThreadMsg* msg);

// Takes (remove=true) or looks at the oldest message without blocking
// (PeekMessage with PM_REMOVE / PM_NOREMOVE). false when the queue is empty.
bool PeekThreadMsg(ThreadMsg* msg, bool remove = true);

// Waits up to timeoutMs for the queue to hold a message without taking it:
// WAIT_OBJECT_0 or WAIT_TIMEOUT.
DWORD WaitThreadMsg(DWORD timeoutMs);

// Number of messages waiting in the queue of `thread` (0 without a queue).
std::size_t ThreadQueueLength(ThreadId thread);

}  // namespace platform
