// The `option` blob the weave sets load (base64 of RSA blocks of a JSON
// object), and the single values the Switchable set falls back to. The first
// byte picks the form: 0 the bytes stored as the blob's text as they are,
// 1 the bytes encrypted and encoded as a blob should be (so the JSON reader
// sees them), 2 no blob and the bytes as up to eight single values, one a line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "display/display_registry.h"
#include "display/weaving/weave_params.h"
#include "fuzz_support.h"
#include "platform/registry.h"

namespace {

void StoreText(const char* name, const std::string& text) {
    DisplayRegWriteString(kEyetrackTobiiKey, name, text.c_str(), static_cast<uint32_t>(text.size()) + 1);
    DisplayRegWriteString(kEyetrackDualCameraKey, name, text.c_str(), static_cast<uint32_t>(text.size()) + 1);
}

std::string Blob(const uint8_t* data, std::size_t size) {
    if (size == 0 || size > 700) return std::string();
    std::vector<unsigned char> blocks((size / 117 + 1) * kRsaBlock);
    const int n = RsaEncryptBlocks(data, static_cast<int>(size), blocks.data(), blocks.size());
    if (n <= 0) return std::string();
    std::string text(Base64EncodedSize(static_cast<std::size_t>(n)), '\0');
    const int m = Base64Encode(blocks.data(), static_cast<std::size_t>(n), &text[0], text.size());
    text.resize(m > 0 ? static_cast<std::size_t>(m) : 0);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::Installation(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const int form = data[0] % 3;
    ++data;
    --size;
    platform::DeleteRegTree(HKEY_LOCAL_MACHINE, kEyetrackTobiiKey);
    platform::DeleteRegTree(HKEY_LOCAL_MACHINE, kEyetrackDualCameraKey);
    if (form == 0) {
        StoreText("option", std::string(reinterpret_cast<const char*>(data), size));
    } else if (form == 1) {
        StoreText("option", Blob(data, size));
    } else {
        static const char* const kNames[] = {"pitch", "slant", "facewidth", "centerview",
                                             "kpf",   "period", "CamX",     "CamY"};
        std::size_t begin = 0;
        for (const char* name : kNames) {
            if (begin > size) break;
            std::size_t end = begin;
            while (end < size && data[end] != '\n') ++end;
            StoreText(name, std::string(reinterpret_cast<const char*>(data + begin), end - begin));
            begin = end + 1;
        }
    }
    CC_Morlen_Tobii::LoadOption();
    CC_Y6_DualCamera::LoadOption();
    CC_Switchable_Tobii::LoadOption();
    GetLoadedWeaveValues();
    return 0;
}
