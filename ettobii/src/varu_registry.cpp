// Registry reads of the bridge, kept apart from the platform's Windows types.
#include <cstdint>

#include "common/registry.h"

namespace ettobii {

uint32_t ReadNoviqDword(const char* keyPath, const char* name) {
    DWORD value = 0;
    if (RegReadDword(HKEY_LOCAL_MACHINE, keyPath, name, &value) != ERROR_SUCCESS) return 0;
    return value;
}

}  // namespace ettobii
