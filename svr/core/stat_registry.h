// Registry access of the statistics under HKLM SOFTWARE\NOVIQ. Kept in its own
// unit so that the registry helpers' names stay out of units that include the
// platform's Windows types.
#pragma once

#include <cstdint>
#include <string>

// Text of a REG_SZ value that fits maxBytes bytes with its NUL; false when it
// cannot be read (absent, or too long).
bool StatRegReadText(const char* key, const char* name, size_t maxBytes, std::string* out);
long StatRegWriteText(const char* key, const char* name, const std::string& text);
bool StatRegReadDword(const char* key, const char* name, uint32_t* out);
long StatRegWriteDword(const char* key, const char* name, uint32_t value);
