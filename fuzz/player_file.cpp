// The dual-camera module's DualCamera/player.ini: eight numbers of its
// SETTINGS section, stored as the DualCamera set's calibration.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "display/calib/calib_files.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::Installation(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzzsupport::WriteFile(fuzzsupport::Installation() / "DualCamera" / "player.ini",
                           std::string_view(reinterpret_cast<const char*>(data), size));
    LoadPlayerIni();
    return 0;
}
