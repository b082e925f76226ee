/*
 * Checks the tick counts against each other and a short sleep, and the wall clock and local time
 * against the C library.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <ctime>

using namespace platform;

TEST(Clock, TickCountsAgreeAndAdvance) {
    ULONGLONG t64 = TickCount64();
    // Read after t64, so the unsigned difference below is the small time between the reads, even
    // across a 32-bit wrap.
    DWORD t32 = TickCount32();
    // The 32-bit count is the low half of the 64-bit one.
    EXPECT_LT(static_cast<DWORD>(t32 - static_cast<DWORD>(t64)), 1000u);
    SleepMs(20);
    EXPECT_GE(TickCount64() - t64, 19u);
}

TEST(Clock, WallClockAndLocalTime) {
    int64_t ms = UtcMilliseconds();
    // time() drops the fraction, so up to 999 ms of difference is normal.
    int64_t now = static_cast<int64_t>(std::time(nullptr)) * 1000;
    EXPECT_LT(ms > now ? ms - now : now - ms, 2000);

    LocalTime t = LocalTimeNow();
    std::time_t secs = std::time(nullptr);
    std::tm parts{};
    localtime_r(&secs, &parts);
    EXPECT_EQ(t.year, parts.tm_year + 1900);
    EXPECT_GE(t.month, 1);
    EXPECT_LE(t.month, 12);
    EXPECT_LE(t.dayOfWeek, 6);
    EXPECT_LE(t.milliseconds, 999);
    EXPECT_LE(t.second, 59);
}
