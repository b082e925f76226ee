// The millisecond clock of the platform families and the film control, and
// the pauses of the calibration reads: the service's, or a test's.
#pragma once

#include <cstdint>
#include <functional>

uint64_t FamiliesNowMs();
// An empty function puts the service clock back.
void SetFamiliesClock(std::function<uint64_t()> clock);

// Sleeps ms milliseconds, or hands them to the test's sleeper.
void FamiliesSleepMs(uint32_t ms);
// An empty function puts the real sleep back.
void SetFamiliesSleep(std::function<void(uint32_t)> sleeper);
