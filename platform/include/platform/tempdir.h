// A new folder of its own under the system's temporary folder
// (GetTempPath and a unique CreateDirectory on Windows).
#pragma once

#include <string>

#include "platform/wintypes.h"

namespace platform {

// Creates "<temp>/<prefix>XXXXXX" with a name no other process can get at
// the same time. Empty on failure, with *error set (Windows status code).
std::string MakeTempFolder(const std::string& prefix, DWORD* error = nullptr);

}  // namespace platform
