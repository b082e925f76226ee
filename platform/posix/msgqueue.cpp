/*
 * Gives threads message queues with Windows-style results, built on a mutex, a condition variable
 * and a deque per queue. A shared table maps thread ids to queues: posting looks the target up
 * there, while the reading calls reach the calling thread's own queue through a thread-local slot.
 * That queue is made on first use, so posts to a thread fail until it has called EnsureThreadQueue
 * or a function that does so. The table lock is released before a queue's lock is taken.
 */
#include "platform/msgqueue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace platform {
namespace {

struct Queue {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<ThreadMsg> messages;
};

struct QueueTable {
    std::mutex mutex;
    std::unordered_map<ThreadId, std::shared_ptr<Queue>> queues;
};

// Never destroyed: threads may still post while the process ends.
QueueTable& Table() {
    static QueueTable* table = new QueueTable;
    return *table;
}

std::atomic<ThreadId> g_nextThreadId{1};

// The calling thread's id and queue; the queue leaves the table with the thread.
struct ThreadSlot {
    ThreadId id = 0;
    std::shared_ptr<Queue> queue;
    ~ThreadSlot() {
        if (queue) {
            QueueTable& t = Table();
            std::lock_guard<std::mutex> lock(t.mutex);
            t.queues.erase(id);
        }
    }
};
thread_local ThreadSlot t_slot;

// Hands back shared ownership, so the queue stays valid for a poster even when its thread ends and
// erases the table entry right after the lock is released.
std::shared_ptr<Queue> FindQueue(ThreadId thread) {
    QueueTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.queues.find(thread);
    return it == t.queues.end() ? nullptr : it->second;
}

Queue& OwnQueue() {
    EnsureThreadQueue();
    return *t_slot.queue;
}

}  // namespace

ThreadId CurrentThreadId() {
    if (t_slot.id == 0) t_slot.id = g_nextThreadId.fetch_add(1);
    return t_slot.id;
}

void EnsureThreadQueue() {
    if (t_slot.queue) return;
    ThreadId id = CurrentThreadId();
    auto queue = std::make_shared<Queue>();
    QueueTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.queues[id] = queue;
    t_slot.queue = queue;
}

bool PostThreadMsg(ThreadId thread, UINT message, WPARAM wParam, LPARAM lParam, DWORD* error) {
    std::shared_ptr<Queue> queue = FindQueue(thread);
    if (!queue) {
        if (error) *error = ERROR_INVALID_THREAD_ID;
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        // The limit holds for posts only; PostQuitMsg adds its message even to a full queue.
        if (queue->messages.size() >= kMaxThreadQueue) {
            if (error) *error = ERROR_NOT_ENOUGH_QUOTA;
            return false;
        }
        queue->messages.push_back(ThreadMsg{message, wParam, lParam});
    }
    queue->cv.notify_one();
    if (error) *error = ERROR_SUCCESS;
    return true;
}

void PostQuitMsg(int exitCode) {
    Queue& q = OwnQueue();
    {
        std::lock_guard<std::mutex> lock(q.mutex);
        // WM_QUIT is a flag on Windows, not a queued message: it never fails.
        q.messages.push_back(ThreadMsg{WM_QUIT, static_cast<WPARAM>(exitCode), 0});
    }
    q.cv.notify_one();
}

int GetThreadMsg(ThreadMsg* msg) {
    if (msg == nullptr) return -1;
    Queue& q = OwnQueue();
    std::unique_lock<std::mutex> lock(q.mutex);
    // The predicate is tested before sleeping and after each wakeup, so a message posted earlier
    // is not missed and a spurious wakeup does not reach front() on an empty deque.
    q.cv.wait(lock, [&q] { return !q.messages.empty(); });
    *msg = q.messages.front();
    q.messages.pop_front();
    return msg->message == WM_QUIT ? 0 : 1;
}

// Does not wait for a message. With remove false the message stays in front and the next read sees
// it again; a null msg with remove true discards it.
bool PeekThreadMsg(ThreadMsg* msg, bool remove) {
    Queue& q = OwnQueue();
    std::lock_guard<std::mutex> lock(q.mutex);
    if (q.messages.empty()) return false;
    if (msg) *msg = q.messages.front();
    if (remove) q.messages.pop_front();
    return true;
}

// Takes nothing out. Only the owning thread removes messages, so after WAIT_OBJECT_0 its next
// GetThreadMsg returns without blocking.
DWORD WaitThreadMsg(DWORD timeoutMs) {
    Queue& q = OwnQueue();
    std::unique_lock<std::mutex> lock(q.mutex);
    auto ready = [&q] { return !q.messages.empty(); };
    if (timeoutMs == INFINITE) {
        q.cv.wait(lock, ready);
        return WAIT_OBJECT_0;
    }
    return q.cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready) ? WAIT_OBJECT_0
                                                                            : WAIT_TIMEOUT;
}

std::size_t ThreadQueueLength(ThreadId thread) {
    std::shared_ptr<Queue> queue = FindQueue(thread);
    if (!queue) return 0;
    std::lock_guard<std::mutex> lock(queue->mutex);
    return queue->messages.size();
}

}  // namespace platform
