// Clocks and sleeping.
#pragma once

#include <cstdint>

#include "platform/wintypes.h"

namespace platform {

// GetTickCount: milliseconds since the system started, wrapping every
// 49.7 days.
DWORD TickCount32();
// GetTickCount64: the same without wrapping.
ULONGLONG TickCount64();
// Milliseconds since 1970-01-01 00:00 UTC.
int64_t UtcMilliseconds();

// GetLocalTime's SYSTEMTIME (month 1-12, dayOfWeek 0 = Sunday).
struct LocalTime {
    WORD year = 0;
    WORD month = 0;
    WORD dayOfWeek = 0;
    WORD day = 0;
    WORD hour = 0;
    WORD minute = 0;
    WORD second = 0;
    WORD milliseconds = 0;
};
LocalTime LocalTimeNow();

// GetThreadTimes of the calling thread: user plus kernel CPU time so far, in
// milliseconds.
double CurrentThreadCpuMs();

// Sleep(ms).
void SleepMs(DWORD ms);

}  // namespace platform
