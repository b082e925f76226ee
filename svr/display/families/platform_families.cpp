/*
 * Routes film, module and parameter operations to the family of the current platform index, and
 * holds two main-loop steps: the platform switch and the poll of the display peer. Families act
 * through HWIFC, the monitor link or a JSON message to the peer, and two of them only log. The
 * film control takes 0 from the facade as success in its simple mode, so each family's return
 * value decides whether the film counts as switched. Shared records are read under their locks,
 * which are released before any family operation or send.
 */
#include "display/families/platform_families.h"

#include <json/json.h>

#include <mutex>

#include "common/log.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "core/client_table.h"
#include "core/state_store.h"
#include "core/tcp_server.h"
#include "display/device/hwifc.h"
#include "display/families/eyetrack_module.h"
#include "display/families/families_clock.h"
#include "display/families/monitor_film.h"

const char* const PLATFORM_NAMES[PLATFORM_NUM] = {
    "Norlund", "Morlen", "Belcor27", "Y6DualCamera", "Ferrow", "TalvaneUDP", "Switchable27"};

const char* const EYETRACK_NAMES[EYETRACK_NUM] = {
    "OpenCV", "Tobii", "DualCamera", "DualCamera_Medical", "TalvaneUDP", "Opalis"};

namespace {

using Guard = std::lock_guard<CritSec>;

// Modules each platform family works with, indexed by EyeTrackIdx.
constexpr bool SUPPORTED_MODULES[PLATFORM_NUM][EYETRACK_NUM] = {
    {true, true, false, false, false, true},   // Norlund
    {true, true, false, false, false, false},  // Morlen
    {false, true, false, false, false, false}, // Belcor27
    {false, false, true, true, false, false},  // Y6DualCamera
    {true, false, false, false, false, false}, // Ferrow
    {false, false, false, false, true, false}, // TalvaneUDP
    {false, true, false, false, false, false}, // Switchable
};
// Each entry must equal the number of true values in the platform's row above: Norlund has 3,
// namely modules 0, 1 and 5.
constexpr int MODULE_NUM[PLATFORM_NUM] = {3, 2, 1, 2, 1, 1, 1};
// Each default must be a module its own row supports, such as 2 for Y6DualCamera, whose row allows
// 2 and 3.
constexpr int DEFAULT_MODULE[PLATFORM_NUM] = {0, 1, 1, 2, 0, 4, 1};

constexpr int PEER_DEVICE_KIND = 2;
constexpr const char* PLATFORM_KEY = "SOFTWARE\\NOVIQ\\Platform";
constexpr const char* EYETRACK_KEY = "SOFTWARE\\NOVIQ\\Platform\\EyeTrack";

int CurrentPlatform() {
  Guard lock(g_csPlatform);
  return g_PlatformSelection.curPlatformIdx;
}

bool ValidPlatform(int idx) { return idx >= 0 && idx < PLATFORM_NUM; }

// Sends msg to the display peer: -1 when none is connected, else 0 whatever
// the send gives.
int SendToPeer(const Json::Value& msg) {
  // The lock covers only the lookup, and the connection id is carried out of it so that the send
  // does not hold up other users of the client table.
  ConnId peer = NO_CONN;
  {
    Guard lock(g_csClients);
    if (ClientManage::FindClientByType(CLIENT_TYPE_DISPLAY_PEER, &peer, 0, nullptr) != 0) return -1;
  }
  SendJsonToClient(msg, peer, false);
  return 0;
}

// The -1 for a missing peer reaches the simple film control as a failed operation, while
// acknowledged mode ignores it and waits for its timeout.
int PeerFilm(int mode) {
  Json::Value msg = NqsNewMessage(NQS_MSG_PEER_3DFILM, CLIENT_TYPE_DISPLAY_PEER);
  msg[NQS_KEY_PLATFORM] = PLATFORM_BELCOR27;
  msg[NQS_KEY_MODE] = mode;
  return SendToPeer(msg);
}

// Poll of the display peer, main thread only.
enum PeerPollState { POLL_IDLE = 0, POLL_WAITING = 1 };
int g_PollState = POLL_IDLE;
uint64_t g_PollSentAt = 0;

}  // namespace

int PF_Norlund::Open3DFilm() {
  LogPrint(1, "PF_Norlund::Open3DFilm()\n");
  return SwitchMonitorFilm(true);
}

int PF_Norlund::Close3DFilm() {
  LogPrint(1, "PF_Norlund::Close3DFilm()\n");
  return SwitchMonitorFilm(false);
}

int PF_Morlen::Open3DFilm() {
  // The outcome of the hardware call is not passed on: the 0 below makes simple mode record the
  // film as on in every case.
  HWIFC_SwitchFilm(1);
  return 0;
}

int PF_Morlen::Close3DFilm() {
  HWIFC_SwitchFilm(0);
  return 0;
}

int PF_Belcor27::Open3DFilm() {
  const int r = PeerFilm(PEER_FILM_OPEN);
  LogPrint(1, "PF_Belcor27::Open3DFilm()\n");
  return r;
}

int PF_Belcor27::Close3DFilm() {
  const int r = PeerFilm(PEER_FILM_CLOSE);
  LogPrint(1, "PF_Belcor27::Close3DFilm()\n");
  return r;
}

int PF_Belcor27::GetDefaultParams(int mode) {
  Json::Value msg = NqsNewMessage(NQS_MSG_PEER_GET_DEFAULT_PARAMS, CLIENT_TYPE_DISPLAY_PEER);
  msg[NQS_KEY_PLATFORM] = PLATFORM_BELCOR27;
  msg[NQS_KEY_EYETRACK] = EYETRACK_TOBII;
  msg[NQS_KEY_MODE] = mode;
  const int r = SendToPeer(msg);
  LogPrint(1, "PF_Belcor27::GetDefaultParams()\n");
  return r;
}

int PF_Belcor27::OnDevicePlug(int kind, int state) {
  // Only kind 2 with state 1 asks the peer for the parameters; other events, and a request that
  // found no peer, also end in 0.
  if (kind == PEER_DEVICE_KIND && state == 1) GetDefaultParams(0);
  return 0;
}

int PF_Y6DualCamera::Open3DFilm() {
  LogPrint(1, "PF_Y6DualCamera::Open3DFilm()\n");
  HWIFC_SwitchFilm(1);
  return 0;
}

int PF_Y6DualCamera::Close3DFilm() {
  LogPrint(1, "PF_Y6DualCamera::Close3DFilm()\n");
  HWIFC_SwitchFilm(0);
  return 0;
}

int PF_Ferrow::Open3DFilm() {
  // No device is driven here, yet the 0 lets simple mode record the film as open.
  LogPrint(1, "PF_Ferrow::Open3DFilm()\n");
  return 0;
}

int PF_Ferrow::Close3DFilm() {
  LogPrint(1, "PF_Ferrow::Close3DFilm()\n");
  return 0;
}

int PF_TalvaneUDP::Open3DFilm() {
  LogPrint(1, "PF_TalvaneUDP::Open3DFilm()\n");
  return 0;
}

int PF_TalvaneUDP::Close3DFilm() {
  LogPrint(1, "PF_TalvaneUDP::Close3DFilm()\n");
  return 0;
}

int PF_Switchable::Open3DFilm() {
  HWIFC_SwitchFilm(1);
  LogPrint(1, "PF_Switchable::Open3DFilm()\n");
  return 0;
}

int PF_Switchable::Close3DFilm() {
  HWIFC_SwitchFilm(0);
  LogPrint(1, "PF_Switchable::Close3DFilm()\n");
  return 0;
}

int Platform_Open3DFilm() {
  switch (CurrentPlatform()) {
    case 0: return PF_Norlund::Open3DFilm();
    case 1: return PF_Morlen::Open3DFilm();
    case 2: return PF_Belcor27::Open3DFilm();
    case 3: return PF_Y6DualCamera::Open3DFilm();
    case 4: return PF_Ferrow::Open3DFilm();
    case 5: return PF_TalvaneUDP::Open3DFilm();
    case 6: return PF_Switchable::Open3DFilm();
    // Being non-zero, -2 counts as a failed opening in simple mode, which then drops the film
    // requests.
    default: return -2;
  }
}

int Platform_Close3DFilm() {
  switch (CurrentPlatform()) {
    case 0: return PF_Norlund::Close3DFilm();
    case 1: return PF_Morlen::Close3DFilm();
    case 2: return PF_Belcor27::Close3DFilm();
    case 3: return PF_Y6DualCamera::Close3DFilm();
    case 4: return PF_Ferrow::Close3DFilm();
    case 5: return PF_TalvaneUDP::Close3DFilm();
    case 6: return PF_Switchable::Close3DFilm();
    default: return -2;
  }
}

int Platform_GetEyeTrackModuleNum() {
  const int pf = CurrentPlatform();
  return ValidPlatform(pf) ? MODULE_NUM[pf] : -2;
}

int Platform_GetDefaultEyeTrackIdx() {
  const int pf = CurrentPlatform();
  return ValidPlatform(pf) ? DEFAULT_MODULE[pf] : -2;
}

bool Platform_IsEyeTrackSupported(int module) {
  const int pf = CurrentPlatform();
  // Both indexes are checked before the table is read, so a negative answer such as -2 can be
  // passed in as a module and gives false.
  if (!ValidPlatform(pf) || module < 0 || module >= EYETRACK_NUM) return false;
  return SUPPORTED_MODULES[pf][module];
}

int Platform_GetDefaultParams(int mode) {
  return CurrentPlatform() == PLATFORM_BELCOR27 ? PF_Belcor27::GetDefaultParams(mode) : 0;
}

int Platform_OnDevicePlug(int kind, int state) {
  return CurrentPlatform() == PLATFORM_BELCOR27 ? PF_Belcor27::OnDevicePlug(kind, state) : 0;
}

int SwitchPlatform() {
  // Works on one copy throughout, so a request that changes meanwhile cannot make the stored index
  // differ from the logged one.
  const PlatformSelection sel = GetPlatformSelection();
  if (sel.reqPlatformIdx == sel.curPlatformIdx) return -4;
  // Stored before anything is closed: if the write fails, the film and the module keep running on
  // the old platform.
  if (RegWriteDword(HKEY_LOCAL_MACHINE, PLATFORM_KEY, "PlatformSelectedIdx",
                    static_cast<DWORD>(sel.reqPlatformIdx)) != 0) {
    {
      Guard lock(g_csPlatform);
      // Makes the request equal to the current index again, so the next turn returns -4 instead of
      // repeating the failed write.
      g_PlatformSelection.reqPlatformIdx = sel.curPlatformIdx;
    }
    LogPrint(1, "Write registry error, abort switching platform.\n ");
    return -1;
  }
  // The current index is not changed here, so both closings still reach the old platform's film
  // and the module in use.
  Platform_Close3DFilm();
  EyeTrack_Close();
  // The stored module may not suit the new platform: module 5 works with platform 0 but not with
  // 1. The value written lies outside the 0 to 5 range.
  RegWriteDword(HKEY_LOCAL_MACHINE, EYETRACK_KEY, "EyeTrackSelectedIdx", 0xFFFFFFFFu);
  LogPrint(1, "Switch to new platform, Idx: %d.\n", sel.reqPlatformIdx);
  return 0;
}

int PollDefaultParamsPeer() {
  if (g_PollState == POLL_IDLE) {
    // The request stays set while no peer is connected, so each later turn looks for one again.
    if (GetDefaultParamsRequest() != 1) return 0;
    ConnId peer = NO_CONN;
    if (!GetClientOfType(CLIENT_TYPE_DISPLAY_PEER, &peer)) return 0;
    SendKeepAlive(CLIENT_TYPE_DISPLAY_PEER, peer);
    g_PollSentAt = FamiliesNowMs();
    g_PollState = POLL_WAITING;
    return 0;
  }
  if (GetPeerAlive() == 1) {
    // The request is withdrawn once the peer has answered, whether or not the message that follows
    // can be sent.
    SetDefaultParamsRequest(0);
    Platform_GetDefaultParams(0);
    g_PollState = POLL_IDLE;
  } else if (FamiliesNowMs() - g_PollSentAt > PEER_POLL_WAIT_MS) {
    g_PollState = POLL_IDLE;
  }
  return 0;
}

void ResetPeerPoll() {
  g_PollState = POLL_IDLE;
  g_PollSentAt = 0;
}
