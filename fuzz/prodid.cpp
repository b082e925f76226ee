// The ProdID decoder on any 256-byte scratch (no NUL needed), in both symbol
// formats: a decoded code gives finite fields, a rejected one leaves the text
// untouched.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "display/calib/prodid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    char scratch[kProdIdScratchSize];
    std::memset(scratch, 0, sizeof scratch);
    std::memcpy(scratch, data, size < sizeof scratch ? size : sizeof scratch);
    char before[kProdIdScratchSize];
    std::memcpy(before, scratch, sizeof scratch);

    ProdIdFieldsA a{};
    if (DecodeProdIdA(scratch, &a) == 1) {
        for (float v : {a.slant, a.pitch, a.centerView, a.eyeDistance, a.aux}) {
            if (!std::isfinite(v)) std::abort();
        }
    } else if (std::memcmp(scratch, before, sizeof scratch) != 0) {
        std::abort();
    }

    std::memcpy(scratch, before, sizeof scratch);
    ProdIdFieldsB b{};
    if (DecodeProdIdB(scratch, &b) == 1) {
        if (!std::isfinite(b.slant) || !std::isfinite(b.pitch)) std::abort();
    } else if (std::memcmp(scratch, before, sizeof scratch) != 0) {
        std::abort();
    }
    return 0;
}
