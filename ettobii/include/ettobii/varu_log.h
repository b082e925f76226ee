// The bridge's log lines go through here, so that tests can see them.
#pragma once

#include <functional>
#include <string>

namespace ettobii {

void VaruLog(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Tests: every line also goes to this sink (level, text).
void SetVaruLogSink(std::function<void(int, const std::string&)> sink);

// A fault that can repeat with every sample gets one log line a minute: the
// first at once, each later one with the count since the line before.
class MinuteLog {
public:
    // Counts one occurrence at `nowSeconds`; true when a line is due, with
    // *count the occurrences it reports.
    bool Note(double nowSeconds, long* count);

private:
    bool started_ = false;
    double lastLine_ = 0;
    long pending_ = 0;
};

}  // namespace ettobii
