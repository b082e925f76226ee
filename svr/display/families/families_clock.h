// The millisecond clock of the platform families and the film control: the
// service clock, or a test's.
#pragma once

#include <cstdint>
#include <functional>

uint64_t FamiliesNowMs();
// An empty function puts the service clock back.
void SetFamiliesClock(std::function<uint64_t()> clock);
