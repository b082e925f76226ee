// Registry and crypto helpers of the common library.
#pragma once

#if __has_include("common/registry.h")
#include "common/crypto.h"
#include "common/registry.h"
#else
// shim: remove when common/registry.h and common/crypto.h land
#include <cstddef>
#include <cstdint>
using DWORD = uint32_t;
using HKEY = void*;
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(0x80000002))
inline long RegReadString(HKEY, const char*, const char*, char* buf, DWORD size, DWORD*) {
    if (buf && size) buf[0] = 0;
    return 2;
}
inline long RegWriteString(HKEY, const char*, const char*, const char*, DWORD) { return 2; }
inline int Base64DecodeEx(const char*, size_t, unsigned char*, size_t, size_t*, bool) { return -1; }
inline int RsaDecryptBlocks(const unsigned char*, int, unsigned char*, int) { return -1; }
#endif
