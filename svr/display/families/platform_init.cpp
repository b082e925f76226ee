/*
 * Starts the display platform that the current index selects and hands that platform's result back
 * to the caller. Platform_Init reads the index through CurrentPlatform, which holds g_csPlatform
 * only for the copy, and then runs one platform's Init with the lock released. Where a platform
 * loads defaults or stored options into a weave set, that set's own Init comes first.
 * Platform_LoadPreset3DParams takes the same index but has work only for platform 0.
 */
#include "display/families/platform_init.h"

#include <cstring>
#include <mutex>

#include "core/state_store.h"
#include "core/statistics.h"
#include "core/svr_log.h"
#include "display/calib/camera_xu.h"
#include "display/calib/monitor_presets.h"
#include "display/display_registry.h"
#include "display/weaving/weave_params.h"

int PF_Norlund::Init() {
  LogPrint(1, "Current Vant Server platform is Norlund!\n");
  CC_Norlund_Tobii::Init();
  CC_Norlund_Tobii::LoadDefaults();
  CC_Norlund_Opalis::Init();
  CC_Norlund_Opalis::LoadDefaults();
  CC_Norlund_OpenCV::Init();
  return 0;
}

int PF_Norlund::LoadPreset3DParams() {
  // The defaults go in before the registry presets are asked, and the presets' result becomes the
  // caller's.
  CC_Norlund_Tobii::LoadDefaults();
  return GetRegistryPreset3DParams();
}

int PF_Morlen::Init() {
  char product[256];
  // The read below is not checked for success; zeroing first leaves a terminated, empty name for
  // the log and the statistics if nothing is written.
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

int PF_Belcor27::Init() {
  CC_Belcor_Tobii::Init();
  SetPeerAlive(0);
  // No weaving until the display peer's parameters arrive.
  SetWeaveBlocked(1);
  SetDefaultParamsRequest(1);
  SetFilmAckMode(1);
  return 0;
}

int PF_Y6DualCamera::Init() {
  LogPrint(1, "Current Vant Server platform is Y6DualCamera!\n");
  CC_Y6_DualCamera::Init();
  CC_Y6_DualCamera::LoadOption();
  return 0;
}

int PF_Ferrow::PrintPlatform() {
  LogPrint(1, "Current Vant Server platform is Ferrow!\n");
  return 0;
}

int PF_Ferrow::Init() {
  PF_Ferrow::PrintPlatform();
  // Release is called after a failed Init too, and the calibration is then skipped. Only the
  // library decides the result: LoadCameraCalibration cannot turn it into -1.
  if (CC_Ferrow_OpenCV::Init() != 0) {
    LogPrint(1, "PF_Ferrow::Init() ERROR!!!\n");
    CC_Ferrow_OpenCV::Release();
    return -1;
  }
  PF_Ferrow::LoadCameraCalibration();
  return 0;
}

int PF_TalvaneUDP::Init() {
  LogPrint(1, "Current Vant Server platform is TalvaneUDP!\n");
  return 0;
}

int PF_Switchable::Init() {
  LogPrint(1, "Current Vant Server platform is Swicthable27!\n");
  CC_Switchable_Tobii::Init();
  CC_Switchable_Tobii::LoadOption();
  return 0;
}

namespace {

int CurrentPlatform() {
  std::lock_guard<CritSec> g(g_csPlatform);
  return g_PlatformSelection.curPlatformIdx;
}

}  // namespace

int Platform_Init() {
  switch (CurrentPlatform()) {
    case 0: return PF_Norlund::Init();
    case 1: return PF_Morlen::Init();
    case 2: return PF_Belcor27::Init();
    case 3: return PF_Y6DualCamera::Init();
    case 4: return PF_Ferrow::Init();
    case 5: return PF_TalvaneUDP::Init();
    case 6: return PF_Switchable::Init();
    default: return -2;
  }
}

int Platform_LoadPreset3DParams() {
  const int pf = CurrentPlatform();
  if (pf == 0) return PF_Norlund::LoadPreset3DParams();
  // Index 3 gives 0, as there is nothing to load; 7 or -1 gives -2.
  return (pf >= 1 && pf <= 6) ? 0 : -2;
}
