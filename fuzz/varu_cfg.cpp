// NOVIQVaru's varu.cfg on any file, for display indexes 0 to 3 and every
// matrix option: every number it loads is finite, and the display transform
// built from them takes no undefined step.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ettobii/pipeline.h"
#include "ettobii/varu_config.h"
#include "fuzz_support.h"

namespace {

void CheckFinite(const double* values, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (!std::isfinite(values[i])) std::abort();
    }
}

template <typename T>
void CheckAll(const T& record) {
    static_assert(sizeof(T) % sizeof(double) == 0, "a record of doubles only");
    CheckFinite(reinterpret_cast<const double*>(&record), sizeof(T) / sizeof(double));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::filesystem::path file = fuzzsupport::Installation() / "config" / "varu.cfg";
    fuzzsupport::WriteFile(file, std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));

    ettobii::TrackerContext ctx;
    ctx.displayIndex = data[0] & 3;
    ctx.matrixOption = (data[0] >> 2) % 3;
    ettobii::LoadVaruConfig(ctx, file);
    CheckAll(ctx.euler);
    CheckAll(ctx.eulerBackup);
    CheckAll(ctx.kalman);
    CheckAll(ctx.rt);
    ettobii::BuildDisplayTransformFrom(ctx, nullptr);
    return 0;
}
