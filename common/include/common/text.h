#pragma once
// Text conversion between UTF-8 and UTF-16, the bounded wide path buffer, and
// decimal numbers read as the system's own platform reads them.
#include <cstddef>
#include <string>

// Malformed input becomes U+FFFD; conversion never fails.
std::u16string Utf8ToUtf16(const std::string& text);
std::string Utf16ToUtf8(const std::u16string& text);

// Characters in a wide path buffer, the terminating NUL included.
constexpr std::size_t kWidePathMax = 360;

// Appends text to the NUL-terminated path in buffer (kWidePathMax characters).
// A result that would not fit, NUL included, is refused: false, buffer unchanged.
bool AppendWidePath(char16_t* buffer, const char16_t* text);

// atoi as the system's own platform has it: a number beyond the int range
// stops at INT_MIN or INT_MAX instead of wrapping round.
int AtoiSaturated(const std::string& text);
