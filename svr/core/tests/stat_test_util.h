// What the statistics tests share.
#pragma once

#include "platform/clock.h"

namespace stattest {

// 2026-03-07 09:05:04.021: the local time the statistics clock gives in tests.
inline platform::LocalTime FixedLocalTime() {
  platform::LocalTime t;
  t.year = 2026;
  t.month = 3;
  t.day = 7;
  t.hour = 9;
  t.minute = 5;
  t.second = 4;
  t.milliseconds = 21;
  return t;
}

}  // namespace stattest
