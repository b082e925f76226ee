// The registry helpers the display control uses, on HKLM. Kept in a unit of
// their own: common/registry.h and platform/wintypes.h both declare the
// Windows status codes, so no file may include both.
#pragma once

#include <cstdint>

// As RegReadString: zeroes buf, copies a REG_SZ text; the Windows status.
long DisplayRegReadString(const char* key, const char* name, char* buf, uint32_t size);
// As RegWriteString: REG_SZ of exactly length bytes; the Windows status.
long DisplayRegWriteString(const char* key, const char* name, const char* data, uint32_t length);
