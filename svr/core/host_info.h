// Probes that describe the PC for the statistics record.
#pragma once

#include <string>

std::string GetCpuBrand();
std::string GetGpuNames();
int GetTotalMemoryMB();
std::string GetOsClassName();
// Copies the OS version text into out (64 bytes): 0, or -1 with out untouched.
int QueryOsVersionWmi(char* out);
