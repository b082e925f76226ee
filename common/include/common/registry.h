#pragma once
// Registry helpers: open or create the key, read or write one value, close it,
// return the Windows status code (0 success, 2 not found ...).
#include "platform/registry.h"

// REG_DWORD of 4 bytes; the key is created when missing.
LSTATUS RegWriteDword(HKEY root, const char* key_path, const char* name, DWORD value);
// -1 for a null out. Stores the first 4 bytes of the value in out whatever the
// query returned (0 for a missing value); out is left alone when the key
// cannot be opened. Status of the open or the query.
LSTATUS RegReadDword(HKEY root, const char* key_path, const char* name, DWORD* out);
// REG_SZ of exactly length bytes (callers pass the text length without NUL).
LSTATUS RegWriteString(HKEY root, const char* key_path, const char* name, const char* data, DWORD length);
// -1 for a null buffer; zeroes size bytes of buffer; -2 when no scratch block
// of size bytes can be had. Copies a REG_SZ value's text, at most size - 1
// characters and always terminated, only when the query succeeded; length
// gets the byte count the query reported. Status of the open or the query.
LSTATUS RegReadString(HKEY root, const char* key_path, const char* name, char* buffer, DWORD size,
                      DWORD* length);
// 0 present, 2 absent, or the status of the open.
LSTATUS RegValueExists(HKEY root, const char* key_path, const char* name);

// UTF-16 forms; RegWriteStringW takes the length in bytes.
LSTATUS RegWriteDwordW(HKEY root, const char16_t* key_path, const char16_t* name, DWORD value);
LSTATUS RegWriteStringW(HKEY root, const char16_t* key_path, const char16_t* name, const char16_t* data,
                        DWORD length_bytes);
LSTATUS RegValueExistsW(HKEY root, const char16_t* key_path, const char16_t* name);
