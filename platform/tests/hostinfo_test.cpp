// Host facts: DRM cards read as graphics adapters, memory, the OS version text.
#include "platform/hostinfo.h"

#include <fstream>

#include "test_support.h"

namespace {

using HostInfoTest = InstallDirTest;

// Builds a folder laid out like /sys/class/drm and checks which entries become adapters, in what
// order and with how much memory.
TEST_F(HostInfoTest, DrmCardsBecomeAdaptersWithTheirMemory) {
    const fs::path drm = dir_ / "drm";
    // A discrete card whose driver reports its VRAM.
    WriteFile(drm / "card0/device/uevent", "DRIVER=amdgpu\nPCI_CLASS=30000\nPCI_ID=1002:73BF\n");
    WriteFile(drm / "card0/device/mem_info_vram_total", "17163091968\n");
    // A firmware framebuffer: no PCI device, no memory of its own.
    WriteFile(drm / "card1/device/uevent", "DRIVER=simpledrm\n");
    // A PCI card known by its regions: 16 MiB and 256 MiB memory, one I/O range.
    WriteFile(drm / "card10/device/uevent", "DRIVER=i915\nPCI_ID=8086:3E92\n");
    WriteFile(drm / "card10/device/resource",
              "0x00000000a0000000 0x00000000a0ffffff 0x0000000000140204\n"
              "0x0000000000000000 0x0000000000000000 0x0000000000000000\n"
              "0x0000000090000000 0x000000009fffffff 0x000000000014220c\n"
              "0x0000000000004000 0x00000000000fffff 0x0000000000040101\n");
    // Connectors and render nodes are not adapters.
    WriteFile(drm / "card0-HDMI-A-1/status", "connected\n");
    WriteFile(drm / "renderD128/dev", "226:128\n");
    WriteFile(drm / "version", "drm 1.1.0 20060810\n");
    fs::create_directories(drm / "card2/device");  // unreadable uevent: named by the card

    std::vector<platform::DisplayAdapter> adapters;
    ASSERT_TRUE(platform::EnumDisplayAdaptersUnder(drm, &adapters));
    // The order is by card number: 0, 1, 2, 10. Sorted as text, card10 would come before card2.
    ASSERT_EQ(adapters.size(), 4u);
    EXPECT_EQ(adapters[0].description, u"amdgpu 1002:73BF");
    EXPECT_EQ(adapters[0].dedicatedVideoMemory, 17163091968ull);
    EXPECT_EQ(adapters[1].description, u"simpledrm");
    EXPECT_EQ(adapters[1].dedicatedVideoMemory, 0u);
    EXPECT_EQ(adapters[2].description, u"card2");
    EXPECT_EQ(adapters[2].dedicatedVideoMemory, 0u);
    EXPECT_EQ(adapters[3].description, u"i915 8086:3E92");
    // The largest memory region counts, not the sum: 0x9fffffff - 0x90000000 + 1 is 256 MiB, while
    // the other region has 16 MiB.
    EXPECT_EQ(adapters[3].dedicatedVideoMemory, 256ull << 20);

    // The vector still holds four adapters from the call above, so this also shows that a failed
    // call empties it.
    EXPECT_FALSE(platform::EnumDisplayAdaptersUnder(dir_ / "missing", &adapters));
    EXPECT_TRUE(adapters.empty());
}

// The version is read with double quotes or without any. A missing VERSION_ID and an empty one
// both count as not found.
TEST_F(HostInfoTest, OsReleaseVersion) {
    struct Case {
        const char* content;
        bool found;
        const char* version;
    };
    const Case cases[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\nID=debian\n", true, "12"},
        {"NAME=Fedora\nVERSION_ID=39\n", true, "39"},
        {"ID=arch\nBUILD_ID=rolling\n", false, ""},
        {"VERSION_ID=''\n", false, ""},
    };
    for (const Case& c : cases) {
        const fs::path file = dir_ / "os-release";
        WriteFile(file, c.content);
        // A value no file contains, to show that the output stays untouched when nothing is found.
        std::string version = "before";
        EXPECT_EQ(platform::ReadOsReleaseVersion(file, &version), c.found) << c.content;
        EXPECT_EQ(version, c.found ? c.version : "before") << c.content;
    }
    std::string version;
    EXPECT_FALSE(platform::ReadOsReleaseVersion(dir_ / "none", &version));
}

TEST(HostInfo, MemoryIsTheKernelsTotal) {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    unsigned long long kb = 0;
    // Reads the first word of each line; the ignore() below drops the rest, so that the next read
    // starts at a new key.
    while (meminfo >> key) {
        if (key == "MemTotal:") {
            meminfo >> kb;
            break;
        }
        meminfo.ignore(1 << 10, '\n');
    }
    ASSERT_GT(kb, 0u);
    // The kernel gives MemTotal in units of 1024 bytes, while the function returns bytes.
    EXPECT_EQ(platform::TotalPhysicalMemory(), kb * 1024);
    platform::WindowsVersion v;
    // There is no Windows version to report on this platform, so the call has to say so by
    // returning false.
    EXPECT_FALSE(platform::GetWindowsVersion(&v));
}

}  // namespace
