/*
 * Gives the display code one replaceable source of time: GetDevClock returns the clock that
 * SetDevClock last stored, and the steady system clock until then.
 */
#include "display/device/dev_clock.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

class RealDevClock : public DevClock {
 public:
  uint64_t NowMs() override {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  }
  void SleepMs(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

RealDevClock g_real;
std::atomic<DevClock*> g_clock{&g_real};

}  // namespace

DevClock& GetDevClock() { return *g_clock.load(); }

// Only the address is kept, so the clock passed in must outlive its use.
void SetDevClock(DevClock* clock) { g_clock.store(clock != nullptr ? clock : &g_real); }

uint64_t FakeDevClock::NowMs() { return now_.load(); }
// Does not block: from the initial 1000, a sleep of 5 makes NowMs return 1005.
void FakeDevClock::SleepMs(uint32_t ms) { Advance(ms); }
void FakeDevClock::Advance(uint64_t ms) { now_ += ms; }
