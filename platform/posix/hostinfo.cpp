/*
 * Describes the host from sysfs, sysconf and the os-release files: graphics adapters, physical
 * memory and the system's version text. The adapter list and the version share one KEY=value
 * lookup, since uevent and os-release files have the same line form. Functions taking a path do
 * the work, and thin wrappers supply the usual system locations.
 */
#include "platform/hostinfo.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "internal.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Accepts "card0" but not "card", "renderD128" or a connector such as "card0-DP-1", so each
// adapter is listed once.
bool IsCardName(const std::string& name) {
    if (name.size() <= 4 || name.compare(0, 4, "card") != 0) return false;
    return std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string UeventValue(const std::string& uevent, const std::string& key) {
    std::istringstream in(uevent);
    std::string line;
    // Comparing the "=" as well keeps a longer key with the same beginning from matching. The
    // first match wins; a missing key gives an empty string.
    while (std::getline(in, line))
        if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
    return std::string();
}

// The largest memory region of a PCI device's "resource" table: lines of
// start, end and flags in hex; IORESOURCE_MEM is 0x200.
uint64_t LargestMemoryRegion(const std::string& table) {
    std::istringstream in(table);
    std::string line;
    uint64_t best = 0;
    while (std::getline(in, line)) {
        unsigned long long start = 0, end = 0, flags = 0;
        if (std::sscanf(line.c_str(), "%llx %llx %llx", &start, &end, &flags) != 3) continue;
        if (!(flags & 0x200) || end <= start) continue;
        // The end address is inclusive: e0000000 to efffffff is 0x10000000 bytes, 256 MiB.
        best = std::max<uint64_t>(best, end - start + 1);
    }
    return best;
}

}  // namespace

bool EnumDisplayAdaptersUnder(const fs::path& drmRoot, std::vector<DisplayAdapter>* adapters) {
    adapters->clear();
    std::error_code ec;
    fs::directory_iterator it(drmRoot, ec);
    if (ec) return false;
    std::vector<std::string> cards;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // An error part-way ends the listing, but the cards found so far are still reported.
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (IsCardName(name)) cards.push_back(name);
    }
    // card2 before card10.
    std::sort(cards.begin(), cards.end(), [](const std::string& a, const std::string& b) {
        // Shorter names first gives numeric order, as all share the "card" prefix.
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    for (const std::string& card : cards) {
        const fs::path device = drmRoot / card / "device";
        std::string uevent;
        posix::ReadSmallFile(device / "uevent", &uevent);
        std::string driver = UeventValue(uevent, "DRIVER");
        const std::string pciId = UeventValue(uevent, "PCI_ID");
        // Without a driver name the card's own name stands in, so the description is not empty.
        if (driver.empty()) driver = card;
        const std::string text = pciId.empty() ? driver : driver + " " + pciId;

        DisplayAdapter adapter;
        adapter.description.assign(text.begin(), text.end());
        std::string value;
        // Prefers the driver's own decimal byte count. The PCI region is a fallback, and without
        // either the field keeps its default.
        if (posix::ReadSmallFile(device / "mem_info_vram_total", &value))
            adapter.dedicatedVideoMemory = std::strtoull(value.c_str(), nullptr, 10);
        else if (!pciId.empty() && posix::ReadSmallFile(device / "resource", &value))
            adapter.dedicatedVideoMemory = LargestMemoryRegion(value);
        adapters->push_back(std::move(adapter));
    }
    return true;
}

bool EnumDisplayAdapters(std::vector<DisplayAdapter>* adapters) {
    return EnumDisplayAdaptersUnder("/sys/class/drm", adapters);
}

uint64_t TotalPhysicalMemory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return 0;
    // Widened before multiplying, so the product cannot overflow a 32-bit long.
    return uint64_t(pages) * uint64_t(pageSize);
}

bool GetWindowsVersion(WindowsVersion*) { return false; }

bool ReadOsReleaseVersion(const fs::path& file, std::string* text) {
    std::string content;
    if (!posix::ReadSmallFile(file, &content)) return false;
    std::string value = UeventValue(content, "VERSION_ID");
    // Strips one matching pair of quotes: "24.04" in either kind becomes 24.04. The size test
    // keeps a lone quote from counting as both ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    if (value.empty()) return false;
    *text = value;
    return true;
}

bool QueryOsVersionText(std::string* text) {
    // The second file is tried when the first is unreadable or has no VERSION_ID.
    return ReadOsReleaseVersion("/etc/os-release", text) || ReadOsReleaseVersion("/usr/lib/os-release", text);
}

}  // namespace platform
