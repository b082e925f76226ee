// Probes that describe the PC for the statistics record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/hostinfo.h"

std::string GetCpuBrand();
std::string GetGpuNames();
int GetTotalMemoryMB();
std::string GetOsClassName();
// Copies the OS version text into out (64 bytes): 0, or -1 with out untouched.
int QueryOsVersionWmi(char* out);

// Executes CPUID and keeps EAX, EBX, ECX and EDX for GetCpuBrand.
void RunCpuid(uint32_t leaf, uint32_t subLeaf);
// Each UTF-16 unit cut to its low byte, in order.
std::string NarrowWide(const std::u16string& text);

// The decisions behind the probes, apart from the machine.
// Names of the adapters with at least 1 MiB of their own memory, each followed by a blank.
std::string JoinAdapterNames(const std::vector<platform::DisplayAdapter>& adapters);
// The version class; null when the version checks see no Windows.
std::string OsClassName(const platform::WindowsVersion* version);
