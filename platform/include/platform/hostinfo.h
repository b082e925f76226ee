// What the PC is: graphics adapters, physical memory, the Windows version as the
// SDK's version checks see it, and the operating system's own version text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace platform {

// One graphics adapter as DXGI describes it.
struct DisplayAdapter {
    std::u16string description;
    uint64_t dedicatedVideoMemory = 0;  // bytes
};

// Every adapter in enumeration order; false when none can be enumerated.
//
// On POSIX the adapters are the kernel's DRM cards (/sys/class/drm/cardN):
// the description is the driver with its PCI vendor and device ids
// ("amdgpu 1002:73BF"); the dedicated memory is the VRAM the driver reports
// (mem_info_vram_total), else the largest memory region (BAR) of the PCI
// device, else 0 for a card without a PCI device (simpledrm, virtual outputs),
// so that, as software adapters on Windows, they count as having none.
bool EnumDisplayAdapters(std::vector<DisplayAdapter>* adapters);
// The same over another sysfs drm folder (tests).
bool EnumDisplayAdaptersUnder(const std::filesystem::path& drmRoot, std::vector<DisplayAdapter>* adapters);

// Total physical memory in bytes (0 when unknown).
uint64_t TotalPhysicalMemory();

// The version the Windows version-check functions compare against.
struct WindowsVersion {
    bool server = false;
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t servicePackMajor = 0;
};
// false where the checks see no Windows at all (every POSIX system).
bool GetWindowsVersion(WindowsVersion* version);

// The operating system's version text, as Win32_OperatingSystem's "Version"
// gives it; on POSIX VERSION_ID of os-release. false when there is none.
bool QueryOsVersionText(std::string* text);
// The same from one os-release file (tests).
bool ReadOsReleaseVersion(const std::filesystem::path& file, std::string* text);

}  // namespace platform
