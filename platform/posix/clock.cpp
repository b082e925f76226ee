/*
 * Gives the time in the forms Windows callers expect: milliseconds since boot, UTC milliseconds,
 * broken-down local time and the CPU time of the calling thread. The functions share no state.
 */
#include "platform/clock.h"

#include <chrono>
#include <ctime>
#include <thread>

namespace platform {

ULONGLONG TickCount64() {
    timespec ts{};
    // CLOCK_BOOTTIME counts suspended time as well, as GetTickCount does.
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<ULONGLONG>(ts.tv_sec) * 1000u + static_cast<ULONGLONG>(ts.tv_nsec) / 1000000u;
}

// Keeps the low 32 bits, so the count wraps to 0 after 2^32 ms, about 49.7 days. Unsigned
// subtraction of two values still gives the right interval across one wrap.
DWORD TickCount32() { return static_cast<DWORD>(TickCount64()); }

int64_t UtcMilliseconds() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

LocalTime LocalTimeNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm parts{};
    localtime_r(&ts.tv_sec, &parts);
    LocalTime t;
    t.year = static_cast<WORD>(parts.tm_year + 1900);
    t.month = static_cast<WORD>(parts.tm_mon + 1);
    t.dayOfWeek = static_cast<WORD>(parts.tm_wday);
    t.day = static_cast<WORD>(parts.tm_mday);
    t.hour = static_cast<WORD>(parts.tm_hour);
    t.minute = static_cast<WORD>(parts.tm_min);
    // tm_sec can be 60 in a leap second; callers see 59 instead.
    t.second = static_cast<WORD>(parts.tm_sec > 59 ? 59 : parts.tm_sec);
    t.milliseconds = static_cast<WORD>(ts.tv_nsec / 1000000);
    return t;
}

void SleepMs(DWORD ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

double CurrentThreadCpuMs() {
    timespec ts{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

}  // namespace platform
