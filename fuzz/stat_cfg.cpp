// "stat.cfg" of the installation on any file: the enable flag stays 0 or 1 and
// the built-in server entry is never touched. The first byte sets the flag
// before the load.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/registry.h"
#include "core/stat_upload.h"
#include "core/state_store.h"
#include "fuzz_support.h"

namespace {

const char* const kBuiltIn = "builtin.example";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string dir = fuzzsupport::Installation().string();
    if (RegWriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ", "Install_Dir", dir.c_str(),
                       static_cast<DWORD>(dir.size())) != 0)
        std::abort();
    StatEndpoints endpoints;
    endpoints.server = {kBuiltIn, STAT_SERVER_PORT, false};
    SetStatEndpoints(endpoints);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    fuzzsupport::WriteFile(fuzzsupport::Installation() / "config" / "stat.cfg",
                           std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    g_StatEnabled = data[0] & 1;
    LoadStatConfig();
    const int enabled = g_StatEnabled.load();
    if (enabled != 0 && enabled != 1) std::abort();
    const NetEndpoint builtIn = GetStatServer(1);
    if (builtIn.host != kBuiltIn || builtIn.port != STAT_SERVER_PORT || builtIn.tls) std::abort();
    if (GetStatServer(0).tls) std::abort();
    return 0;
}
