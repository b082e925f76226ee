// Log entry points used by the service core.
#pragma once

#if __has_include("common/log.h")
#include "common/log.h"
#else
// shim: remove when common/log.h lands
#include <cstdarg>
__attribute__((format(printf, 2, 3))) inline void LogPrint(int, const char*, ...) {}
__attribute__((format(printf, 1, 2))) inline void LogDebugPrint(const char*, ...) {}
#endif
