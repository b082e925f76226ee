/*
 * Writes, reads and probes single registry values for callers that pass plain C strings, either
 * narrow or UTF-16. Arguments become std::string first, so both forms meet in the same two helpers
 * for writes and existence checks. A call opens or creates the key through a local RegKey, does
 * one operation on it and returns the status, which Note logs when it is not an ordinary answer.
 * No state is kept here between calls.
 */
#include "common/registry.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/text.h"

using platform::RegKey;

namespace {

// A null pointer becomes an empty string, because building a std::string from null is undefined.
std::string Str(const char* s) { return s ? std::string(s) : std::string(); }
std::string Str(const char16_t* s) { return s ? Utf16ToUtf8(std::u16string(s)) : std::string(); }

// A store that cannot be opened or written is worth a line; not-found and
// too-small buffers are ordinary answers.
LSTATUS Note(LSTATUS st, const std::string& path, const std::string& name) {
  if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND && st != ERROR_MORE_DATA) {
    LogPrint(0, "Registry %s\\%s failed (%ld)\n", path.c_str(), name.c_str(), static_cast<long>(st));
  }
  return st;
}

LSTATUS WriteValue(HKEY root, const std::string& path, const std::string& name, DWORD type, const void* data,
                   DWORD size) {
  RegKey key;
  LSTATUS st = key.Create(root, path);
  // Set runs only once Create has succeeded; otherwise the status of Create is the one reported.
  if (st == ERROR_SUCCESS) st = key.Set(name, type, data, size);
  return Note(st, path, name);
}

LSTATUS ValueExists(HKEY root, const std::string& path, const std::string& name) {
  RegKey key;
  LSTATUS st = key.Open(root, path);
  // With null type, data and size only the status matters, so the value itself is not fetched.
  if (st == ERROR_SUCCESS) st = key.Query(name, nullptr, nullptr, nullptr);
  return Note(st, path, name);
}

}  // namespace

LSTATUS RegWriteDword(HKEY root, const char* key_path, const char* name, DWORD value) {
  return WriteValue(root, Str(key_path), Str(name), REG_DWORD, &value, sizeof value);
}

LSTATUS RegReadDword(HKEY root, const char* key_path, const char* name, DWORD* out) {
  if (!out) return -1;
  std::string path = Str(key_path), value_name = Str(name);
  RegKey key;
  LSTATUS st = key.Open(root, path);
  // When the key cannot be opened, *out keeps its old value.
  if (st != ERROR_SUCCESS) return Note(st, path, value_name);
  // Zeroed because the copy below runs whatever Query returns: bytes that Query does not fill
  // reach *out as zeros.
  unsigned char buf[8] = {};
  DWORD size = sizeof buf;
  st = key.Query(value_name, nullptr, buf, &size);
  std::memcpy(out, buf, sizeof *out);
  return Note(st, path, value_name);
}

LSTATUS RegWriteString(HKEY root, const char* key_path, const char* name, const char* data, DWORD length) {
  // Null data with length 0 is accepted and writes an empty string.
  if (!data && length) return ERROR_INVALID_PARAMETER;
  // The length goes on as given, so a terminating NUL is stored only if the caller counted it.
  return WriteValue(root, Str(key_path), Str(name), REG_SZ, data, length);
}

LSTATUS RegReadString(HKEY root, const char* key_path, const char* name, char* buffer, DWORD size,
                      DWORD* length) {
  if (!buffer) return -1;
  // Cleared before anything can fail, so a caller that ignores the status still finds an empty
  // string.
  std::memset(buffer, 0, size);
  if (size == 0) return -2;
  std::vector<char> scratch;
  try {
    scratch.assign(size, 0);
  } catch (const std::bad_alloc&) {
    return -2;
  }
  std::string path = Str(key_path), value_name = Str(name);
  RegKey key;
  LSTATUS st = key.Open(root, path);
  if (st != ERROR_SUCCESS) return Note(st, path, value_name);
  DWORD type = REG_NONE;
  // Goes in as the capacity and comes back as the length that Query reports, which the caller gets
  // even when the query failed.
  DWORD got = size;
  st = key.Query(value_name, &type, scratch.data(), &got);
  if (length) *length = got;
  // A value of another type leaves the buffer empty while the status still says success.
  if (st == ERROR_SUCCESS && type == REG_SZ) {
    // The stored text may lack its NUL: copy at most size - 1 bytes.
    DWORD n = 0;
    while (n < got && n < size - 1 && scratch[n] != '\0') ++n;
    // With size 256 and 256 stored bytes without a NUL, n stops at 255 and the zero from the
    // memset ends the text.
    std::memcpy(buffer, scratch.data(), n);
  }
  return Note(st, path, value_name);
}

LSTATUS RegValueExists(HKEY root, const char* key_path, const char* name) {
  return ValueExists(root, Str(key_path), Str(name));
}

LSTATUS RegWriteDwordW(HKEY root, const char16_t* key_path, const char16_t* name, DWORD value) {
  return WriteValue(root, Str(key_path), Str(name), REG_DWORD, &value, sizeof value);
}

LSTATUS RegWriteStringW(HKEY root, const char16_t* key_path, const char16_t* name, const char16_t* data,
                        DWORD length_bytes) {
  // The length counts bytes, not UTF-16 units: it is halved below, so 10 bytes give 5 units and an
  // odd last byte is dropped.
  if (!data && length_bytes) return ERROR_INVALID_PARAMETER;
  // Strings are kept as UTF-8 in the store, whichever form wrote them.
  std::string text = data ? Utf16ToUtf8(std::u16string(data, length_bytes / 2)) : std::string();
  return WriteValue(root, Str(key_path), Str(name), REG_SZ, text.data(), static_cast<DWORD>(text.size()));
}

LSTATUS RegValueExistsW(HKEY root, const char16_t* key_path, const char16_t* name) {
  return ValueExists(root, Str(key_path), Str(name));
}
