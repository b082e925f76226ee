/*
 * Gathers processor, graphics, memory and Windows details as short texts and numbers. Most probes
 * fetch raw data from the platform layer and leave the formatting or classification to a function
 * that works on its arguments alone. The processor name is the exception: RunCpuid leaves its
 * result in four globals, which GetCpuBrand must copy before the next call overwrites them.
 */
#include "core/host_info.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {
uint32_t g_CpuidEax, g_CpuidEbx, g_CpuidEcx, g_CpuidEdx;
}

void RunCpuid(uint32_t leaf, uint32_t subLeaf) {
  unsigned int a = 0, b = 0, c = 0, d = 0;
#if defined(__x86_64__) || defined(__i386__)
  // A leaf the processor does not support yields zeros, as does a build for another architecture,
  // and GetCpuBrand then returns an empty string.
  if (!__get_cpuid_count(leaf, subLeaf, &a, &b, &c, &d)) a = b = c = d = 0;
#else
  (void)leaf;
  (void)subLeaf;
#endif
  g_CpuidEax = a;
  g_CpuidEbx = b;
  g_CpuidEcx = c;
  g_CpuidEdx = d;
}

std::string GetCpuBrand() {
  // Three leaves of 16 bytes fill offsets 0, 16 and 32; the 49th byte stays 0 and ends the text.
  char brand[49] = {};
  for (uint32_t i = 0; i < 3; ++i) {
    RunCpuid(0x80000002u + i, 0);
    const uint32_t regs[4] = {g_CpuidEax, g_CpuidEbx, g_CpuidEcx, g_CpuidEdx};
    std::memcpy(brand + 16 * i, regs, 16);
  }
  return brand;
}

std::string NarrowWide(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (char16_t unit : text) out.push_back(char(unit & 0xFF));
  return out;
}

std::string JoinAdapterNames(const std::vector<platform::DisplayAdapter>& adapters) {
  std::string names;
  for (const platform::DisplayAdapter& adapter : adapters) {
    // The shift leaves whole MiB: 1048575 bytes give 0 and are skipped, 1048576 give 1 and are
    // kept.
    if ((adapter.dedicatedVideoMemory >> 20) == 0) continue;  // software adapters
    names += NarrowWide(adapter.description);
    names += ' ';
  }
  return names;
}

std::string GetGpuNames() {
  std::vector<platform::DisplayAdapter> adapters;
  if (!platform::EnumDisplayAdapters(&adapters)) return std::string();
  return JoinAdapterNames(adapters);
}

int GetTotalMemoryMB() { return int(platform::TotalPhysicalMemory() / 1048576u); }

std::string OsClassName(const platform::WindowsVersion* v) {
  if (!v) return "LOWVER";
  if (v->server) return "WINSERVER";
  auto atLeast = [v](uint32_t major, uint32_t minor, uint32_t sp) {
    // The first differing part decides. For version 6.3 against 10.0 the majors differ and 6 > 10
    // is false, so the minor is not looked at.
    if (v->major != major) return v->major > major;
    if (v->minor != minor) return v->minor > minor;
    return v->servicePackMajor >= sp;
  };
  // Newest first, because a later version passes every older test too: 6.1 with service pack 1
  // stops at WIN7SP10, without one at WIN7.0.
  if (atLeast(10, 0, 0)) return "WIN10";
  if (atLeast(6, 3, 0)) return "WIN8.1";
  if (atLeast(6, 2, 0)) return "WIN8.0";
  if (atLeast(6, 1, 1)) return "WIN7SP10";
  if (atLeast(6, 1, 0)) return "WIN7.0";
  if (atLeast(6, 0, 2)) return "VISTASP20";
  if (atLeast(6, 0, 1)) return "VISTASP10";
  if (atLeast(6, 0, 0)) return "VISTA";
  return "LOWVER";
}

std::string GetOsClassName() {
  platform::WindowsVersion version;
  return OsClassName(platform::GetWindowsVersion(&version) ? &version : nullptr);
}

int QueryOsVersionWmi(char* out) {
  std::string version;
  if (!out || !platform::QueryOsVersionText(&version)) return -1;
  if (version.size() < 30) std::memcpy(out, version.c_str(), version.size() + 1);
  return 0;
}
