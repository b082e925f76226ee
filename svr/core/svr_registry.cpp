/*
 * Wraps the common registry helpers for two machine-wide values; a failed read gives false and
 * leaves the caller's variable untouched.
 */
#include "core/svr_registry.h"

#include "common/protocol.h"
#include "common/registry.h"

long WritePortIdx(uint32_t index) {
  return RegWriteDword(HKEY_LOCAL_MACHINE, NQS_REG_KEY, NQS_REG_PORT_IDX, index);
}

bool ReadEtKeepRunning(uint32_t* value) {
  DWORD v = 0;
  if (RegReadDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ\\Eyetrack", "ET_KEEP_RUNNING", &v) != ERROR_SUCCESS) {
    return false;
  }
  *value = v;
  return true;
}
