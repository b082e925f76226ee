/*
 * Stores the tray's settings as registry values and reads them back. The helpers taking a root, a
 * path and a name do the access; the named getters and setters below them supply the tray key and
 * the value name. Narrow and UTF-16 variants exist side by side, and the UTF-16 readers turn path
 * and name into UTF-8 through Str before using RegKey. Readers return the registry status, or -1
 * and -2 for arguments refused before the registry is touched.
 */
#include "tray/tray_registry.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/registry.h"
#include "common/text.h"

using platform::RegKey;

namespace trayreg {
namespace {

std::string Str(const char* s) { return s ? std::string(s) : std::string(); }
std::string Str(const char16_t* s) { return s ? Utf16ToUtf8(std::u16string(s)) : std::string(); }

LSTATUS ReadTrayDword(const char* name, DWORD* out) {
  if (!out) return -1;
  *out = 0;
  return trayreg::RegReadDword(HKEY_LOCAL_MACHINE, kTrayKey, name, out);
}

// The result is cleared before the read, so a key that cannot be opened leaves 0 in *out along
// with the error status.
LSTATUS ReadTrayDwordW(const char16_t* name, DWORD* out) {
  if (!out) return -1;
  *out = 0;
  return trayreg::RegReadDwordW(HKEY_LOCAL_MACHINE, kTrayKeyW, name, out);
}

}  // namespace

LSTATUS RegWriteDword(HKEY root, const char* key_path, const char* name, DWORD value) {
  // The leading :: reaches the global function of the same name; without it the lookup would find
  // this wrapper first.
  return ::RegWriteDword(root, key_path, name, value);
}

LSTATUS RegReadDword(HKEY root, const char* key_path, const char* name, DWORD* out) {
  return ::RegReadDword(root, key_path, name, out);
}

LSTATUS RegWriteDwordW(HKEY root, const char16_t* key_path, const char16_t* name, DWORD value) {
  return ::RegWriteDwordW(root, key_path, name, value);
}

LSTATUS RegReadDwordW(HKEY root, const char16_t* key_path, const char16_t* name, DWORD* out) {
  if (!out) return -1;
  RegKey key;
  LSTATUS st = key.Open(root, Str(key_path));
  if (st != ERROR_SUCCESS) return st;
  // Zero-filled, so a value shorter than a DWORD leaves its missing bytes 0. The copy below also
  // runs after a failed query, so the status decides whether *out counts.
  unsigned char buf[32] = {};
  DWORD size = sizeof buf;
  st = key.Query(Str(name), nullptr, buf, &size);
  std::memcpy(out, buf, sizeof *out);
  return st;
}

LSTATUS RegWriteString(HKEY root, const char* key_path, const char* name, const char* text, DWORD length) {
  if (!text) return ERROR_INVALID_PARAMETER;
  RegKey key;
  LSTATUS st = key.Create(root, Str(key_path));
  // length excludes the terminator and the extra byte stores it, so text[length] must be readable.
  // "24" with length 2 is stored as three bytes.
  if (st == ERROR_SUCCESS) st = key.Set(Str(name), REG_SZ, text, length + 1);
  return st;
}

LSTATUS RegReadString(HKEY root, const char* key_path, const char* name, char* buffer, DWORD size,
                      DWORD* length) {
  if (!buffer) return -1;
  if (size == 0) return -2;
  std::vector<char> scratch;
  try {
    scratch.assign(size, 0);
  } catch (const std::bad_alloc&) {
    return -2;
  }
  RegKey key;
  LSTATUS st = key.Open(root, Str(key_path));
  if (st != ERROR_SUCCESS) {
    if (length) *length = size - 1;
    return st;
  }
  // One byte is held back so the scratch buffer still ends in 0: with size 1024 at most 1023 bytes
  // are read, and the copy below is terminated.
  DWORD got = size - 1;
  st = key.Query(Str(name), nullptr, scratch.data(), &got);
  if (length) *length = got;
  // A failed query may have left anything in the scratch buffer.
  if (st != ERROR_SUCCESS) std::fill(scratch.begin(), scratch.end(), '\0');
  std::strncpy(buffer, scratch.data(), size);
  return st;
}

LSTATUS RegReadStringW(HKEY root, const char16_t* key_path, const char16_t* name, char16_t* buffer,
                       DWORD count, DWORD* length) {
  if (!buffer) return -1;
  if (count == 0) return -2;
  RegKey key;
  LSTATUS st = key.Open(root, Str(key_path));
  if (st != ERROR_SUCCESS) {
    if (length) *length = count - 1;
    return st;
  }
  // Strings are kept as UTF-8 in the store; the room is counted in UTF-16.
  std::string raw;
  DWORD got = 0;
  // The first query has no buffer and only reports the size; the second fills a string of that
  // size. Cutting at the first NUL then drops the stored terminator.
  st = key.Query(Str(name), nullptr, nullptr, &got);
  if (st == ERROR_SUCCESS) {
    raw.assign(got, '\0');
    st = key.Query(Str(name), nullptr, raw.data(), &got);
    raw.resize(std::strlen(raw.c_str()));
  }
  std::u16string text = st == ERROR_SUCCESS ? Utf8ToUtf16(raw) : std::u16string();
  // One unit is kept for the terminator: with count 512, 511 units fit. A longer text is reported
  // and the buffer emptied, not truncated.
  if (st == ERROR_SUCCESS && text.size() > count - 1) {
    st = ERROR_MORE_DATA;
    text.clear();
  }
  if (length) *length = got;
  std::fill(buffer, buffer + count, u'\0');
  std::copy(text.begin(), text.end(), buffer);
  return st;
}

LSTATUS GetRegLanguage(DWORD* language) { return ReadTrayDword("Language", language); }
LSTATUS SetRegLanguage(DWORD language) { return trayreg::RegWriteDword(HKEY_LOCAL_MACHINE, kTrayKey, "Language", language); }
LSTATUS GetRegRestart(DWORD* restart) { return ReadTrayDwordW(u"Restart", restart); }
LSTATUS SetRegRestart(DWORD restart) { return trayreg::RegWriteDwordW(HKEY_LOCAL_MACHINE, kTrayKeyW, u"Restart", restart); }

// The return is always 0 and the read's status is dropped. A stored 0x00020041 gives modifiers 2
// and key 0x41; either pointer may be null.
int GetRegHotkey(unsigned* modifiers, unsigned* key) {
  DWORD value = 0;
  ReadTrayDwordW(u"HotKey", &value);
  const unsigned high = value >> 16, low = value & 0xFFFF;
  if (modifiers) *modifiers = high;
  if (key) *key = low;
  LogPrint(2, "%s:0x%X=(%d-%d)\n", "GetRegHotkey", value, static_cast<int>(high), static_cast<int>(low));
  return 0;
}

LSTATUS SetRegHotkey(unsigned modifiers, unsigned key) {
  // The mask keeps the key out of the modifier half: modifiers 3 and key 0x70 pack to 0x00030070.
  const DWORD value = (modifiers << 16) | (key & 0xFFFF);
  LogPrint(2, "%s:0x%X\n", "SetRegHotkey", value);
  return trayreg::RegWriteDwordW(HKEY_LOCAL_MACHINE, kTrayKeyW, u"HotKey", value);
}

LSTATUS GetRegY6Mode(DWORD* mode) { return ReadTrayDwordW(u"Y6_3DMode", mode); }
LSTATUS SetRegY6Mode(DWORD mode) { return trayreg::RegWriteDwordW(HKEY_LOCAL_MACHINE, kTrayKeyW, u"Y6_3DMode", mode); }
LSTATUS GetRegElac(DWORD* enable) { return ReadTrayDword("ELAC", enable); }
LSTATUS SetRegElac(DWORD enable) { return trayreg::RegWriteDword(HKEY_LOCAL_MACHINE, kTrayKey, "ELAC", enable); }
LSTATUS GetRegElacMode(DWORD* mode) { return ReadTrayDword("ELAC_MODE", mode); }
LSTATUS SetRegElacMode(DWORD mode) { return trayreg::RegWriteDword(HKEY_LOCAL_MACHINE, kTrayKey, "ELAC_MODE", mode); }

unsigned HotkeyActionMode() {
  DWORD mode = 0;
  // Only 1 and 2 pass through; a failed read, 0 or a larger number falls back to 1.
  if (GetRegY6Mode(&mode) != ERROR_SUCCESS || mode > 2 || mode == 0) return 1;
  return mode;
}

}  // namespace trayreg
