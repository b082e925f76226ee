/*
 * Exercises per-thread message queues with real threads: posting by thread id, blocking and timed
 * waits, peeking, the quit message and the size limit. A post succeeds only once the target thread
 * has made its queue, so a target thread makes the queue, stores its id and then sets an event,
 * and the poster waits for that event first. Ids and results shared through locals are read only
 * after that event or after the join.
 */
#include "platform/msgqueue.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/event.h"

using namespace platform;

namespace {

// A thread that lives until released, with or without a queue.
struct Worker {
    // Returns only after the thread has stored its id, so the id can be used as soon as the object
    // exists.
    explicit Worker(bool withQueue)
        : thread([this, withQueue] {
              if (withQueue) EnsureThreadQueue();
              id = CurrentThreadId();
              ready.Set();
              release.Wait(INFINITE);
          }) {
        ready.Wait(INFINITE);
    }
    ~Worker() {
        // The thread waits on this event without limit, so a join before the Set would block
        // forever.
        release.Set();
        thread.join();
    }
    Event ready{true, false};
    Event release{true, false};
    ThreadId id = 0;
    // Declared last so that the events and the id are initialised before the thread starts and
    // uses them.
    std::thread thread;
};

}  // namespace

TEST(ThreadQueue, PostToThreadWithoutQueueFails) {
    Worker w(false);
    DWORD error = 0;
    EXPECT_FALSE(PostThreadMsg(w.id, WM_USER, 0, 0, &error));
    EXPECT_EQ(error, ERROR_INVALID_THREAD_ID);
    // An id that belongs to no thread gives the same error as a thread without a queue.
    EXPECT_FALSE(PostThreadMsg(0x7FFFFFF0, WM_USER, 0, 0, &error));
    EXPECT_EQ(error, ERROR_INVALID_THREAD_ID);
}

TEST(ThreadQueue, QueueGoesAwayWithItsThread) {
    ThreadId id = 0;
    {
        Worker w(true);
        id = w.id;
        EXPECT_TRUE(PostThreadMsg(id, WM_USER, 0, 0));
    }
    // The worker was joined at the end of the inner scope, so its queue must be gone although the
    // id is still known here.
    DWORD error = 0;
    EXPECT_FALSE(PostThreadMsg(id, WM_USER, 0, 0, &error));
    EXPECT_EQ(error, ERROR_INVALID_THREAD_ID);
}

TEST(ThreadQueue, ThreadIdsAreDistinctAndNonZero) {
    ThreadId here = CurrentThreadId();
    ThreadId there = 0;
    std::thread([&] { there = CurrentThreadId(); }).join();
    EXPECT_NE(here, 0u);
    EXPECT_NE(there, 0u);
    EXPECT_NE(here, there);
    EXPECT_EQ(here, CurrentThreadId());
}

TEST(ThreadQueue, HoldsTenThousandAndRefusesMore) {
    std::thread t([] {
        EnsureThreadQueue();
        ThreadId self = CurrentThreadId();
        for (std::size_t i = 0; i < kMaxThreadQueue; ++i)
            ASSERT_TRUE(PostThreadMsg(self, WM_USER, i, 0)) << i;
        DWORD error = 0;
        EXPECT_FALSE(PostThreadMsg(self, WM_USER, 0, 0, &error));
        EXPECT_EQ(error, ERROR_NOT_ENOUGH_QUOTA);
        EXPECT_EQ(ThreadQueueLength(self), kMaxThreadQueue);
        ThreadMsg m;
        // Taking the oldest message, number 0, frees one place, so the next post is accepted
        // again.
        ASSERT_EQ(GetThreadMsg(&m), 1);
        EXPECT_EQ(m.wParam, 0u);
        EXPECT_TRUE(PostThreadMsg(self, WM_USER, 1, 0));
    });
    t.join();
}

TEST(ThreadQueue, MessagesArriveInOrderAcrossThreads) {
    Event started(true, false);
    ThreadId id = 0;
    std::vector<ThreadMsg> got;
    int quitResult = -5;
    std::thread consumer([&] {
        EnsureThreadQueue();
        id = CurrentThreadId();
        started.Set();
        ThreadMsg m;
        int r;
        while ((r = GetThreadMsg(&m)) > 0) got.push_back(m);
        quitResult = r;
        got.push_back(m);
    });
    started.Wait(INFINITE);
    // The fields vary independently: i = 5 posts message 2026 with 5 and -5, so a lost, swapped or
    // altered message shows.
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(PostThreadMsg(id, 2024 + (i % 3), static_cast<WPARAM>(i), -i));
    ASSERT_TRUE(PostThreadMsg(id, WM_QUIT, 7, 0));
    consumer.join();
    ASSERT_EQ(got.size(), 101u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(got[i].message, static_cast<UINT>(2024 + (i % 3)));
        EXPECT_EQ(got[i].wParam, static_cast<WPARAM>(i));
        EXPECT_EQ(got[i].lParam, -i);
    }
    EXPECT_EQ(quitResult, 0);
    EXPECT_EQ(got.back().message, WM_QUIT);
    EXPECT_EQ(got.back().wParam, 7u);
}

TEST(ThreadQueue, PeekAndTimedWait) {
    std::thread t([] {
        ThreadMsg m;
        EXPECT_FALSE(PeekThreadMsg(&m));   // creates the queue
        EXPECT_EQ(WaitThreadMsg(20), WAIT_TIMEOUT);
        ASSERT_TRUE(PostThreadMsg(CurrentThreadId(), WM_USER + 5, 1, 2));
        // The wait only reports that a message is pending. Peeking with false leaves it queued and
        // peeking with true removes it, so the next peek finds nothing.
        EXPECT_EQ(WaitThreadMsg(0), WAIT_OBJECT_0);
        ASSERT_TRUE(PeekThreadMsg(&m, false));
        EXPECT_EQ(m.message, WM_USER + 5);
        ASSERT_TRUE(PeekThreadMsg(&m, true));
        EXPECT_FALSE(PeekThreadMsg(&m));
        PostQuitMsg(3);
        EXPECT_EQ(GetThreadMsg(&m), 0);
        EXPECT_EQ(m.wParam, 3u);
    });
    t.join();
}

TEST(ThreadQueue, TimedWaitWakesOnPostFromAnotherThread) {
    Event ready(true, false);
    ThreadId id = 0;
    DWORD result = WAIT_FAILED;
    std::thread t([&] {
        EnsureThreadQueue();
        id = CurrentThreadId();
        ready.Set();
        // The post may come before or during this wait, and either way the result must be
        // WAIT_OBJECT_0.
        result = WaitThreadMsg(10000);
    });
    ready.Wait(INFINITE);
    ASSERT_TRUE(PostThreadMsg(id, WM_USER, 0, 0));
    t.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
}
