// The bridge's log lines go through here, so that tests can see them.
#pragma once

#include <functional>
#include <string>

namespace ettobii {

void VaruLog(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Tests: every line also goes to this sink (level, text).
void SetVaruLogSink(std::function<void(int, const std::string&)> sink);

}  // namespace ettobii
