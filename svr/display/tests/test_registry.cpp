/*
 * Forwards test reads and writes to the registry helpers under HKEY_LOCAL_MACHINE, with plain C++
 * types in the signatures. A write's status is dropped; a read's becomes a bool.
 */
#include "test_registry.h"

#include <cstring>

#include "common/registry.h"

void TestRegWriteDword(const char* key, const char* name, uint32_t value) {
  RegWriteDword(HKEY_LOCAL_MACHINE, key, name, value);
}

bool TestRegReadDword(const char* key, const char* name, uint32_t* value) {
  DWORD v = 0;
  // On failure *value keeps what the caller had in it.
  if (RegReadDword(HKEY_LOCAL_MACHINE, key, name, &v) != ERROR_SUCCESS) return false;
  *value = v;
  return true;
}

void TestRegWriteString(const char* key, const char* name, const char* text) {
  RegWriteString(HKEY_LOCAL_MACHINE, key, name, text, static_cast<DWORD>(std::strlen(text)));
}
