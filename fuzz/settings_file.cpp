// The encrypted settings file config/svr_reg.ini. The first byte picks the
// form: odd, the bytes are the file as it stands (base64 and decryption
// checks); even, the bytes are its plain text, encrypted as the file should be,
// so the record parser sees them. Then the key path (mode 0) and the record
// of one serial number (mode 1) are read; a record found is stored.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "display/calib/calib_files.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::Installation(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::filesystem::path file = fuzzsupport::Installation() / "config" / "svr_reg.ini";
    fuzzsupport::WriteFile(file, (data[0] & 1) ? text : fuzzsupport::EncryptConfigText(text));

    char keyPath[kKeyPathBufferSize + 16];
    std::memset(keyPath, 0x5A, sizeof keyPath);
    if (check_params_in_files(0, keyPath, 0, nullptr) == 0) {
        const void* nul = std::memchr(keyPath, '\0', kKeyPathBufferSize);
        if (nul == nullptr || keyPath[0] == '\0') std::abort();
    }
    for (uint32_t serial : {0x0A0B0C0Du, 0xDEADBEEFu}) {
        char eid[256];
        std::memset(eid, 0, sizeof eid);
        check_params_in_files(serial, nullptr, 1, eid);
        if (eid[sizeof eid - 1] != '\0') std::abort();
    }
    return 0;
}
