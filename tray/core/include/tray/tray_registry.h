#pragma once
// The tray's own build of the registry helpers: always HKLM-style roots, keys
// created on write, the Windows status code as result. The names are those of
// common/registry.h, so they live in a namespace of their own. Differences: the
// string reader copies the value's bytes whatever its type, and the string
// writer stores the terminating NUL too.
#include <cstdint>

#include "platform/registry.h"

namespace trayreg {

constexpr const char* kTrayKey = "SOFTWARE\\NOVIQ\\Tray";
constexpr const char16_t* kTrayKeyW = u"SOFTWARE\\NOVIQ\\Tray";

LSTATUS RegWriteDword(HKEY root, const char* key_path, const char* name, DWORD value);
// -1 for a null out; out gets the value's first four bytes once the key opened.
LSTATUS RegReadDword(HKEY root, const char* key_path, const char* name, DWORD* out);
LSTATUS RegWriteDwordW(HKEY root, const char16_t* key_path, const char16_t* name, DWORD value);
// -1 for a null out; out gets the first four bytes of a zeroed 32-byte buffer
// the value was queried into, once the key opened.
LSTATUS RegReadDwordW(HKEY root, const char16_t* key_path, const char16_t* name, DWORD* out);
// REG_SZ of length + 1 bytes: callers pass the text length without its NUL.
LSTATUS RegWriteString(HKEY root, const char* key_path, const char* name, const char* text, DWORD length);
// -1 null buffer, -2 no scratch buffer of size bytes. Key not opened: buffer
// unchanged, *length = size - 1. Else the value (any type) is queried with room
// for size - 1 bytes into a zeroed scratch buffer whose text is copied into the
// caller's buffer, also when the query failed (then the empty text).
LSTATUS RegReadString(HKEY root, const char* key_path, const char* name, char* buffer, DWORD size,
                      DWORD* length);
// The wide twin: count characters of buffer, room for count - 1 in the query.
LSTATUS RegReadStringW(HKEY root, const char16_t* key_path, const char16_t* name, char16_t* buffer,
                       DWORD count, DWORD* length);

// Accessors of HKLM SOFTWARE\NOVIQ\Tray. A missing key or value gives 0.
LSTATUS GetRegLanguage(DWORD* language);
LSTATUS SetRegLanguage(DWORD language);
LSTATUS GetRegRestart(DWORD* restart);
LSTATUS SetRegRestart(DWORD restart);
// Always 0; the halves of HotKey (0 and 0 when missing).
int GetRegHotkey(unsigned* modifiers, unsigned* key);
LSTATUS SetRegHotkey(unsigned modifiers, unsigned key);
LSTATUS GetRegY6Mode(DWORD* mode);
LSTATUS SetRegY6Mode(DWORD mode);
LSTATUS GetRegElac(DWORD* enable);
LSTATUS SetRegElac(DWORD enable);
LSTATUS GetRegElacMode(DWORD* mode);
LSTATUS SetRegElacMode(DWORD mode);

// The 3D mode the hotkey switches to: Y6_3DMode, with 1 ("3D-LR") for a read
// failure, a value above 2, and 0 (which the tray itself counts as not 3D).
unsigned HotkeyActionMode();

}  // namespace trayreg
