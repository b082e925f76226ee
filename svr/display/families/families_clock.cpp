/*
 * Serves time and sleep to the display families through replaceable functions kept under one lock.
 * Each call copies the current function out and runs it once the lock is released.
 */
#include "display/families/families_clock.h"

#include <mutex>

#include "core/statistics.h"
#include "platform/clock.h"

namespace {

std::mutex g_ClockLock;
std::function<uint64_t()> g_Clock;
std::function<void(uint32_t)> g_Sleep;

}  // namespace

uint64_t FamiliesNowMs() {
  std::function<uint64_t()> clock;
  {
    // The clock runs outside this lock, so one that itself calls SetFamiliesClock does not
    // deadlock on the non-recursive mutex.
    std::lock_guard<std::mutex> lock(g_ClockLock);
    clock = g_Clock;
  }
  return clock ? clock() : GetUtcTimeMs();
}

void SetFamiliesClock(std::function<uint64_t()> clock) {
  std::lock_guard<std::mutex> lock(g_ClockLock);
  g_Clock = std::move(clock);
}

void FamiliesSleepMs(uint32_t ms) {
  std::function<void(uint32_t)> sleeper;
  {
    std::lock_guard<std::mutex> lock(g_ClockLock);
    sleeper = g_Sleep;
  }
  if (sleeper) {
    sleeper(ms);
  } else {
    platform::SleepMs(ms);
  }
}

void SetFamiliesSleep(std::function<void(uint32_t)> sleeper) {
  std::lock_guard<std::mutex> lock(g_ClockLock);
  g_Sleep = std::move(sleeper);
}
