/*
 * Formats each log line once and passes it to an optional sink, then to the shared log. A separate
 * counter lets a repeated message through once a minute.
 */
#include "ettobii/varu_log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "common/log.h"

namespace ettobii {

namespace {
std::mutex g_sinkLock;
std::function<void(int, const std::string&)> g_sink;
}  // namespace

void SetVaruLogSink(std::function<void(int, const std::string&)> sink) {
    std::lock_guard<std::mutex> lock(g_sinkLock);
    g_sink = std::move(sink);
}

void VaruLog(int level, const char* fmt, ...) {
    char line[2048];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    {
        std::lock_guard<std::mutex> lock(g_sinkLock);
        // The sink runs with the lock held, so it must not call VaruLog or SetVaruLogSink itself.
        if (g_sink) g_sink(level, line);
    }
    LogPrint(level, "%s", line);
}

bool MinuteLog::Note(double nowSeconds, long* count) {
    ++pending_;
    // Calls at 0, 10 and 61 s: the first reports 1, the second returns false, the third reports 2.
    if (started_ && nowSeconds - lastLine_ < 60.0) return false;
    started_ = true;
    lastLine_ = nowSeconds;
    *count = pending_;
    pending_ = 0;
    return true;
}

}  // namespace ettobii
