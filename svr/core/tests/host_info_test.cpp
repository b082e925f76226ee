// Host information: the adapter filter, the OS version classes and the CPU brand.
#include "core/host_info.h"

#include <gtest/gtest.h>

namespace {

TEST(HostInfo, AdaptersWithoutOwnMemoryAreLeftOut) {
  using A = platform::DisplayAdapter;
  struct Case {
    std::vector<A> adapters;
    std::string names;
  };
  const Case cases[] = {
    {{}, ""},
    // The discrete adapter and the basic render driver: only the former.
    {{{u"NVIDIA GeForce RTX 3060", 12ull << 30}, {u"Microsoft Basic Render Driver", 0}}, "NVIDIA GeForce RTX 3060 "},
    {{{u"Intel(R) UHD Graphics 630", 128ull << 20}, {u"AMD Radeon RX 6800", 16ull << 30}},
     "Intel(R) UHD Graphics 630 AMD Radeon RX 6800 "},
    // 1 MiB is enough, a byte less is not.
    {{{u"one", 1ull << 20}, {u"less", (1ull << 20) - 1}}, "one "},
    // Each UTF-16 unit is cut to its low byte.
    {{{u"R\u00e9f \u0141", 1ull << 30}}, "R\xe9" "f A "},
  };
  for (const Case& c : cases) EXPECT_EQ(JoinAdapterNames(c.adapters), c.names);
}

TEST(HostInfo, VersionClasses) {
  struct Case {
    platform::WindowsVersion v;
    const char* name;
  };
  const Case cases[] = {
    {{true, 6, 1, 0}, "WINSERVER"},  {{true, 10, 0, 0}, "WINSERVER"}, {{false, 10, 0, 0}, "WIN10"},
    {{false, 6, 3, 0}, "WIN8.1"},    {{false, 6, 2, 0}, "WIN8.0"},    {{false, 6, 1, 1}, "WIN7SP10"},
    {{false, 6, 1, 0}, "WIN7.0"},    {{false, 6, 0, 2}, "VISTASP20"}, {{false, 6, 0, 1}, "VISTASP10"},
    {{false, 6, 0, 0}, "VISTA"},     {{false, 5, 2, 3}, "LOWVER"},    {{false, 11, 0, 0}, "WIN10"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(OsClassName(&c.v), c.name) << c.v.major << "." << c.v.minor << " sp" << c.v.servicePackMajor;
  EXPECT_EQ(OsClassName(nullptr), "LOWVER");
  EXPECT_EQ(GetOsClassName(), "LOWVER");  // no Windows here
}

// The brand text is the 48 bytes of three CPUID leaves: printable, at most 48.
// (Under a hypervisor /proc/cpuinfo may show another name, so it is no oracle.)
TEST(HostInfo, CpuBrandIsPrintableText) {
#if defined(__x86_64__) || defined(__i386__)
  const std::string brand = GetCpuBrand();
  EXPECT_FALSE(brand.empty());
  EXPECT_LE(brand.size(), 48u);
  for (char c : brand) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << int(c);
#else
  GTEST_SKIP() << "no CPUID";
#endif
}

TEST(HostInfo, MemoryInMegabytes) {
  EXPECT_EQ(uint64_t(GetTotalMemoryMB()), platform::TotalPhysicalMemory() / 1048576);
}

}  // namespace
