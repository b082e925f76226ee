/*
 * Fixes the root key to HKEY_LOCAL_MACHINE for the statistics; reads reduce the helper's status to
 * a bool, while writes pass it on.
 */
#include "core/stat_registry.h"

#include <vector>

#include "common/registry.h"

bool StatRegReadText(const char* key, const char* name, size_t maxBytes, std::string* out) {
  std::vector<char> buf(maxBytes, '\0');
  // Reading into a local buffer leaves *out unchanged on failure.
  if (RegReadString(HKEY_LOCAL_MACHINE, key, name, buf.data(), static_cast<DWORD>(buf.size()), nullptr) !=
      ERROR_SUCCESS) {
    return false;
  }
  *out = buf.data();
  return true;
}

long StatRegWriteText(const char* key, const char* name, const std::string& text) {
  return RegWriteString(HKEY_LOCAL_MACHINE, key, name, text.c_str(), static_cast<DWORD>(text.size()));
}

bool StatRegReadDword(const char* key, const char* name, uint32_t* out) {
  DWORD v = 0;
  // The local variable likewise protects *out when the read fails.
  if (RegReadDword(HKEY_LOCAL_MACHINE, key, name, &v) != ERROR_SUCCESS) return false;
  *out = v;
  return true;
}

long StatRegWriteDword(const char* key, const char* name, uint32_t value) {
  return RegWriteDword(HKEY_LOCAL_MACHINE, key, name, value);
}
