// The LDC image reader on any file: it publishes the image or the grey
// stand-in, never nothing, and never more than it mapped.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "core/state_store.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::filesystem::path file = fuzzsupport::Installation() / "ldc.png";
    fuzzsupport::WriteFile(file, std::string_view(reinterpret_cast<const char*>(data), size));
    if (LoadLdcBitmap(file.c_str()) != 0) std::abort();
    std::lock_guard<CritSec> lock(g_csLdcBitmap);
    if (g_LdcMapping.view == nullptr || g_LdcMapping.width == 0 || g_LdcMapping.height == 0) std::abort();
    // Every byte of the published image can be read.
    const auto* view = static_cast<const volatile uint8_t*>(g_LdcMapping.view);
    (void)view[std::size_t{g_LdcMapping.width} * g_LdcMapping.height - 1];
    return 0;
}
