/*
 * Writes a DWORD under HKEY_LOCAL_MACHINE, so tests can set registry values.
 */
#include <cstdint>

#include "common/registry.h"

namespace ettobii {

void WriteNoviqDword(const char* keyPath, const char* name, uint32_t value) {
    RegWriteDword(HKEY_LOCAL_MACHINE, keyPath, name, value);
}

}  // namespace ettobii
