// Debugger output. Here the text goes to standard error as it is.
#pragma once

namespace platform {

void OutputDebugStringA(const char* text);

}  // namespace platform
