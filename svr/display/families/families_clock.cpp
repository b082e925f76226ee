#include "display/families/families_clock.h"

#include <mutex>

#include "core/statistics.h"

namespace {

std::mutex g_ClockLock;
std::function<uint64_t()> g_Clock;

}  // namespace

uint64_t FamiliesNowMs() {
  std::function<uint64_t()> clock;
  {
    std::lock_guard<std::mutex> lock(g_ClockLock);
    clock = g_Clock;
  }
  return clock ? clock() : GetUtcTimeMs();
}

void SetFamiliesClock(std::function<uint64_t()> clock) {
  std::lock_guard<std::mutex> lock(g_ClockLock);
  g_Clock = std::move(clock);
}
