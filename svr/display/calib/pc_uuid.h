// The PC's UUID as wmic reports it.
#pragma once

#include <cstddef>
#include <string>

// The value of the "UUID" line of wmic's text (from 5 characters after "UUID"
// up to the next carriage return) into out (at least text's size + 1 bytes).
// 1 found, else 0.
int ParseWmicUuid(const std::string& text, char* out, std::size_t outSize);
// Runs the installation folder's wmic with "csproduct list full" and parses
// its output into out (at least 1021 bytes). 1 found, else 0.
int RunWmicUuid(char* out);
// The UUID text into uuid (128 bytes, may be null): its length, or -1.
int GetPcUuid(char* uuid);
