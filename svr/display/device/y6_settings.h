// Registry values the display control reads and writes. Kept in a file of
// their own: the registry helpers' status names clash with the platform's
// base types in one translation unit.
#pragma once

#include <cstddef>
#include <cstdint>

// HKLM SOFTWARE\NOVIQ\Eyetrack "offset" (REG_SZ): true when it was read.
bool ReadViewOffsetText(char* text, size_t size);
