// The registry values the service core itself reads and writes.
#pragma once

#include <cstdint>

// NOVIQ_PortIdx under HKLM SOFTWARE\NOVIQ; the Windows status code.
long WritePortIdx(uint32_t index);
// ET_KEEP_RUNNING under HKLM SOFTWARE\NOVIQ\Eyetrack: true when it was read.
bool ReadEtKeepRunning(uint32_t* value);
