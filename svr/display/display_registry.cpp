/*
 * Forwards text reads and writes to the registry helpers with HKLM fixed as the root and returns
 * their status unchanged.
 */
#include "display/display_registry.h"

#include "common/registry.h"

long DisplayRegReadString(const char* key, const char* name, char* buf, uint32_t size) {
    return RegReadString(HKEY_LOCAL_MACHINE, key, name, buf, size, nullptr);
}

long DisplayRegWriteString(const char* key, const char* name, const char* data, uint32_t length) {
    return RegWriteString(HKEY_LOCAL_MACHINE, key, name, data, length);
}
