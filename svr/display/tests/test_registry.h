// Registry access for the tests, in a file of its own (the registry helpers'
// status names clash with the platform's base types in one file).
#pragma once

#include <cstdint>

// HKLM key\name as REG_DWORD.
void TestRegWriteDword(const char* key, const char* name, uint32_t value);
// false when the value cannot be read.
bool TestRegReadDword(const char* key, const char* name, uint32_t* value);
void TestRegWriteString(const char* key, const char* name, const char* text);
