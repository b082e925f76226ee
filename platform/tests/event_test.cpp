/*
 * Checks that an auto-reset event hands each signal to one wait, that a manual-reset event stays
 * set until Reset(), and that timeouts and waits across threads work.
 */
#include "platform/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using platform::Event;

TEST(Event, AutoResetReleasesOneWaitThenClears) {
    // The first argument selects manual reset, the second the starting state.
    Event e(false, true);
    EXPECT_EQ(e.Wait(0), WAIT_OBJECT_0);
    EXPECT_EQ(e.Wait(0), WAIT_TIMEOUT);
    e.Set();
    e.Set();   // setting twice is still one signal
    EXPECT_EQ(e.Wait(0), WAIT_OBJECT_0);
    EXPECT_EQ(e.Wait(0), WAIT_TIMEOUT);
}

TEST(Event, ManualResetStaysSignalledUntilReset) {
    Event e(true, false);
    EXPECT_EQ(e.Wait(0), WAIT_TIMEOUT);
    e.Set();
    EXPECT_EQ(e.Wait(0), WAIT_OBJECT_0);
    EXPECT_EQ(e.Wait(10), WAIT_OBJECT_0);
    e.Reset();
    EXPECT_EQ(e.Wait(0), WAIT_TIMEOUT);
}

TEST(Event, TimedWaitTimesOutAfterItsTime) {
    Event e(false, false);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(e.Wait(60), WAIT_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(59));
}

TEST(Event, SetWakesWaiterInAnotherThread) {
    Event e(false, false);
    // Starts as WAIT_FAILED, so a result that was never stored cannot pass as success.
    std::atomic<DWORD> result{WAIT_FAILED};
    std::thread waiter([&] { result = e.Wait(INFINITE); });
    // May run before the waiter blocks; the signal is then kept for its wait.
    e.Set();
    waiter.join();
    EXPECT_EQ(result.load(), WAIT_OBJECT_0);
    EXPECT_EQ(e.Wait(0), WAIT_TIMEOUT);   // consumed by the waiter
}

TEST(Event, AutoResetSetReleasesOnlyOneOfTwoWaiters) {
    Event e(false, false);
    std::atomic<int> woken{0};
    auto wait = [&] {
        if (e.Wait(300) == WAIT_OBJECT_0) ++woken;
    };
    std::thread a(wait), b(wait);
    // Gives both threads time to start waiting. The one not released times out after its 300 ms,
    // so both joins return.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    e.Set();
    a.join();
    b.join();
    EXPECT_EQ(woken.load(), 1);
}
