/*
 * Turns the status codes of registry calls under HKEY_LOCAL_MACHINE into plain bools; the port
 * index read builds on the DWORD read.
 */
#include "harness_registry.h"

#include "common/protocol.h"
#include "common/registry.h"

namespace systest {

bool ReadRegDword(const std::string& key, const std::string& name, uint32_t* value) {
  if (RegValueExists(HKEY_LOCAL_MACHINE, key.c_str(), name.c_str()) != ERROR_SUCCESS) return false;
  // Goes through a local so that a failed read leaves *value alone: a caller's preset 99 is still
  // 99 after false.
  DWORD v = 0;
  if (RegReadDword(HKEY_LOCAL_MACHINE, key.c_str(), name.c_str(), &v) != ERROR_SUCCESS) return false;
  *value = v;
  return true;
}

bool WriteRegDword(const std::string& key, const std::string& name, uint32_t value) {
  return RegWriteDword(HKEY_LOCAL_MACHINE, key.c_str(), name.c_str(), value) == ERROR_SUCCESS;
}

int ReadPortIdx() {
  uint32_t v = 0;
  if (!ReadRegDword(NQS_REG_KEY, NQS_REG_PORT_IDX, &v)) return -1;
  return static_cast<int>(v);
}

}  // namespace systest
