#include "platform/debug.h"

#include <unistd.h>

#include <cstring>

namespace platform {

void OutputDebugStringA(const char* text) {
    if (text == nullptr) return;
    // One write per call, so lines of several threads do not interleave.
    std::size_t len = std::strlen(text);
    while (len > 0) {
        ssize_t n = ::write(STDERR_FILENO, text, len);
        if (n <= 0) return;
        text += n;
        len -= static_cast<std::size_t>(n);
    }
}

}  // namespace platform
