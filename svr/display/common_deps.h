// Registry and crypto helpers of the common library.
#pragma once

#include <cstddef>

#include "common/registry.h"

#if __has_include("common/crypto.h")
#include "common/crypto.h"
#else
// shim: remove when common/crypto.h lands
inline int Base64DecodeEx(const char*, size_t, unsigned char*, size_t, size_t*, bool) { return -1; }
inline int RsaDecryptBlocks(const unsigned char*, int, unsigned char*, int) { return -1; }
#endif
