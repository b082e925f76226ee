// Conversions of outside numbers that never leave the defined range.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>

// Truncation toward zero to int32; beyond the range it saturates, NaN gives 0.
inline int32_t TruncToInt32(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// True with the truncation when v truncates into the int32 range.
inline bool TruncFitsInt32(double v, int32_t& out) {
    if (!(v > -2147483649.0 && v < 2147483648.0)) return false;  // NaN fails too
    out = static_cast<int32_t>(v);
    return true;
}

// Narrowing to float; a double beyond the float range becomes an infinity of
// its sign, as the hardware rounds it, without leaving the defined range.
inline float NarrowToFloat(double v) {
    if (v > FLT_MAX || v < -FLT_MAX) {
        // Values between FLT_MAX and the rounding boundary still round to FLT_MAX.
        if (std::fabs(v) < 3.4028235677973366e38) return v > 0 ? FLT_MAX : -FLT_MAX;
        return v > 0 ? HUGE_VALF : -HUGE_VALF;
    }
    return static_cast<float>(v);
}
