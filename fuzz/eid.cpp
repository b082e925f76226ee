// CheckEid on a simulated display controller whose EID block holds the
// fuzzer's text. The first byte, when below 0x40, replaces the block's length
// byte (a controller that states more or less than it holds); the rest is the
// text (the block keeps 62 characters). What passes is stored through the
// settings file's key path, so the option blob's writer runs too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ch341/ch341dll.h"
#include "core/state_store.h"
#include "display/calib/calib_eid.h"
#include "display/device/dev_clock.h"
#include "display/device/y6_comm.h"
#include "display/device/y6_device.h"
#include "display/families/platform_families.h"
#include "fuzz_support.h"
#include "nvapi/nvapi.h"
#include "y6sim/y6sim.h"

namespace {
FakeDevClock g_clock;
y6sim::Device g_device;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::filesystem::path& dir = fuzzsupport::Installation(true);
    fuzzsupport::WriteFile(dir / "config" / "svr_reg.ini",
                           fuzzsupport::EncryptConfigText("REG_PATH=SOFTWARE\\NOVIQ\\Eyetrack\\Tobii\n"));
    SetDevClock(&g_clock);
    NvStandinSetGpus({});
    Ch341UseDevice(&g_device);
    std::lock_guard<CritSec> g(g_csPlatform);
    g_PlatformSelection.curPlatformIdx = PLATFORM_NORLUND;
    g_PlatformSelection.reqPlatformIdx = PLATFORM_NORLUND;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    y6sim::Identity id;
    if (data[0] < 0x40) id.eidLengthByte = data[0];
    id.eid.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    g_device.Reset(id);
    Y6Comm_ResetForTest();
    Y6Device_Reset();
    if (Y6Device_Attach() != 1) return 0;
    char eid[256];
    std::memset(eid, 0x5A, sizeof eid);
    if (CheckEid(eid) == 0 && std::memchr(eid, '\0', sizeof eid) == nullptr) std::abort();
    return 0;
}
