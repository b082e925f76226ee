#include "display/families/platform_init.h"

#include <cstring>
#include <mutex>

#include "display/display_registry.h"
#include "core/state_store.h"
#include "core/statistics.h"
#include "core/svr_log.h"
#include "display/weaving/weave_params.h"

int PF_Morlen::Init() {
    char product[256];
    std::memset(product, 0, sizeof product);
    DisplayRegReadString("SOFTWARE\\NOVIQ\\Version", "Product", product, sizeof product);
    LogPrint(1, "Current NOVIQ platform is %s.\n", product);
    AddStatAction("PLATFORM", product);
    CC_Morlen_OpenCV::Init();
    CC_Morlen_OpenCV::LoadDefaults();
    CC_Morlen_Tobii::Init();
    CC_Morlen_Tobii::LoadOption();
    return 0;
}

int Platform_Init() {
    int platform;
    {
        std::lock_guard<CritSec> g(g_csPlatform);
        platform = g_PlatformSelection.curPlatformIdx;
    }
    switch (platform) {
        case 1:
            return PF_Morlen::Init();
        case 0:
        case 2:
        case 3:
        case 4:
        case 5:
        case 6:
            // These families start with the platform switch work.
            return 0;
        default:
            return -2;
    }
}
