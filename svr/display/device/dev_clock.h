// The clock of the display-controller code: register waits, transfer retries
// and the 3D on-time read it, so tests can run those rules without sleeping.
#pragma once

#include <atomic>
#include <cstdint>

class DevClock {
 public:
  virtual ~DevClock() = default;
  virtual uint64_t NowMs() = 0;       // a monotonic tick count in milliseconds
  virtual void SleepMs(uint32_t ms) = 0;
};

DevClock& GetDevClock();
// null restores the real clock. Set it before the hardware thread starts.
void SetDevClock(DevClock* clock);

// A clock for tests: time moves only when someone sleeps or calls Advance.
class FakeDevClock : public DevClock {
 public:
  uint64_t NowMs() override;
  void SleepMs(uint32_t ms) override;
  void Advance(uint64_t ms);

 private:
  std::atomic<uint64_t> now_{1000};
};
