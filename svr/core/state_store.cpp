/*
 * Holds the service's shared records as globals, each record behind its own lock, with accessors
 * that lock, copy or change a few fields, and unlock. InitPlatformList and InitEyeTrackModuleList
 * fill the selection record and mirror the chosen indices into status word SW_STATUS_1; the status
 * setters change bit fields of these words under g_csStatusWords. ResetSharedState puts records
 * back to their start values, so it has to run before the two list functions, whose results it
 * would wipe. The wake-up events are created once and signalled through SetStateEvent.
 */
#include "core/state_store.h"

#include <cstring>
#include <memory>
#include <new>

#include "core/shared_resets.h"
#include "common/log.h"
#include "display/families/platform_families.h"

CritSec g_csPlatform;
CritSec g_csRuntime;
CritSec g_csFaceData;
CritSec g_csEtOptions;
CritSec g_csPreset3D;
CritSec g_csWeaveResult;
CritSec g_csLdcBitmap;
CritSec g_csFeatureStatus;
CritSec g_csStatusWords;
CritSec g_csPlatformStatus;
CritSec g_csClients;
CritSec g_csTrayList;
CritSec g_csTrayCountdown;
CritSec g_csBroadcast;
CritSec g_csInfoReady;

RuntimeState g_RuntimeState{};
PlatformSelection g_PlatformSelection{};
StatusWords g_StatusWords{};
uint32_t g_FeatureStatus = 0;
uint16_t g_PlatformStatus = 0;
LdcMapping g_LdcMapping{};

std::atomic<int> g_FilmAckModeInUse{0};

std::atomic<int> g_StatEnabled{0};
std::atomic<bool> g_InternetOnline{false};
std::atomic<bool> g_InternetCheckRequested{true};

std::atomic<platform::Event*> g_WakeupMainLoop{nullptr};
std::atomic<platform::Event*> g_WakeupPostInfo{nullptr};
std::atomic<platform::Event*> g_WakeupInitClient{nullptr};

namespace {

using Guard = std::lock_guard<CritSec>;

// strncpy fills the rest of the slot with zeros, so nothing of a longer earlier name stays behind,
// but it adds no terminator when src has 255 bytes or more; the last byte is therefore set by
// hand.
void CopyName(char (&dst)[STATE_NAME_LEN], const char* src) {
  std::strncpy(dst, src, STATE_NAME_LEN - 1);
  dst[STATE_NAME_LEN - 1] = '\0';
}

}  // namespace

namespace {

platform::Event* NewManualResetEvent() {
  try {
    return new platform::Event(true, false);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Creates the event unless it exists, trying twice. The event lives until the
// process ends.
bool CreateOne(std::atomic<platform::Event*>& slot) {
  // A second call keeps the first event, so a thread already waiting on it is not left behind with
  // a replaced one.
  if (slot.load() != nullptr) return true;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (platform::Event* ev = NewManualResetEvent()) {
      slot.store(ev);
      return true;
    }
  }
  return false;
}

}  // namespace

// Stops at the first event that cannot be made and keeps the earlier ones; a later call then
// creates just those still null.
int CreateStateEvents() {
  if (!CreateOne(g_WakeupMainLoop)) {
    LogPrint(2, "Could not create Event g_WakeupMainLoop, return 0.\n");
    return -1;
  }
  if (!CreateOne(g_WakeupPostInfo)) {
    LogPrint(2, "Could not create Event g_WakeupPostInfo, return 0.\n");
    return -1;
  }
  if (!CreateOne(g_WakeupInitClient)) {
    LogPrint(2, "Could not create Event g_WakeupInitClient, return 0.\n");
    return -1;
  }
  return 0;
}

void SetStateEvent(const std::atomic<platform::Event*>& event) {
  if (platform::Event* ev = event.load()) ev->Set();
}

// The locks are objects with static storage: they exist before main and stay
// valid until the process ends, so there is nothing to create or delete.
void InitStateLocks() {}
void DeleteStateLocks() {}

void InitPlatformList() {
  int idx;
  {
    Guard lock(g_csPlatform);
    g_PlatformSelection.curPlatformIdx = PLATFORM_MORLEN;
    g_PlatformSelection.reqPlatformIdx = PLATFORM_MORLEN;
    idx = g_PlatformSelection.curPlatformIdx;
    LogPrint(1, "Current Platform ID = %d\n", idx);
    g_PlatformSelection.platformNum = PLATFORM_NUM;
    // Slot i belongs to platform i, so PLATFORM_NUM must not exceed STATE_NAME_SLOTS; the loop has
    // no other bound.
    for (int i = 0; i < PLATFORM_NUM; ++i) CopyName(g_PlatformSelection.platformNames[i], PLATFORM_NAMES[i]);
  }
  Guard lock(g_csStatusWords);
  uint32_t& s1 = g_StatusWords.word[SW_STATUS_1];
  // The index goes to bits 0-7. Masking it keeps a value such as -1 to 0xFF there, so it cannot
  // spill over the eye-tracking index and the lock flags.
  s1 = (s1 & ~STATUS1_PLATFORM_MASK) | (static_cast<uint32_t>(idx) & 0xFFu);
}

// Needs InitPlatformList to have run, since the facade works from the platform index it finds. Its
// answers are gathered before g_csPlatform is taken, which keeps these calls out of the locked
// section.
void InitEyeTrackModuleList() {
  // The facade reads the platform index under g_csPlatform itself.
  const int def = Platform_GetDefaultEyeTrackIdx();
  const int num = Platform_GetEyeTrackModuleNum();
  bool supported[EYETRACK_NUM];
  for (int m = 0; m < EYETRACK_NUM; ++m) supported[m] = Platform_IsEyeTrackSupported(m);

  int idx;
  {
    Guard lock(g_csPlatform);
    PlatformSelection& ps = g_PlatformSelection;
    ps.curEyeTrackIdx = def;
    ps.reqEyeTrackIdx = def;
    ps.supportedEyeTrackNum = num;
    int filled = 0;
    // Packs the supported names without gaps, so a slot number here is no module index: with
    // modules 0 and 2 supported and num 2, module 2's name lands in slot 1.
    for (int m = 0; m < EYETRACK_NUM && filled < num && filled < STATE_NAME_SLOTS; ++m) {
      if (supported[m]) CopyName(ps.supportedEyeTrackNames[filled++], EYETRACK_NAMES[m]);
    }
    ps.eyeTrackNum = EYETRACK_NUM;
    for (int m = 0; m < EYETRACK_NUM; ++m) CopyName(ps.eyeTrackNames[m], EYETRACK_NAMES[m]);
    idx = ps.curEyeTrackIdx;
  }
  Guard lock(g_csStatusWords);
  uint32_t& s1 = g_StatusWords.word[SW_STATUS_1];
  s1 = (s1 & ~STATUS1_EYETRACK_MASK) | ((static_cast<uint32_t>(idx) & 0xFFu) << 8);
}

PlatformSelection GetPlatformSelection() {
  Guard lock(g_csPlatform);
  return g_PlatformSelection;
}

StatusWords GetStatusWords() {
  Guard lock(g_csStatusWords);
  return g_StatusWords;
}

RuntimeState GetRuntimeState() {
  Guard lock(g_csRuntime);
  return g_RuntimeState;
}

int SetFilmAckMode(int mode) {
  Guard lock(g_csPlatform);
  g_PlatformSelection.filmAckMode = mode;
  return 0;
}

int GetFilmAckMode() {
  Guard lock(g_csPlatform);
  return g_PlatformSelection.filmAckMode;
}

// Only the low four bits of code count and land in bits 24-27: 2 gives 0x02000000, and so does
// 0x12. The change flags and the sent copy in words 0-4 are not touched here.
int SetFilmStatus(uint32_t code) {
  Guard lock(g_csStatusWords);
  uint32_t& s0 = g_StatusWords.word[SW_STATUS_0];
  s0 = (s0 & ~STATUS0_FILM_MASK) | ((code & 0xFu) << 24);
  return 0;
}

int SetEyeTrackStatus(uint32_t code) {
  Guard lock(g_csStatusWords);
  uint32_t& s0 = g_StatusWords.word[SW_STATUS_0];
  s0 = (s0 & ~STATUS0_EYETRACK_MASK) | ((code & 0xFu) << 28);
  return 0;
}

// Each kind owns two bits: kind 1 with value 2 clears bits 2-3 and sets 0x8. A kind outside 0 to 2
// is refused with -3 and changes nothing.
int SetPluginDeviceStatus(int kind, uint32_t value) {
  if (kind < 0 || kind > 2) return -3;
  const unsigned shift = 2u * static_cast<unsigned>(kind);
  Guard lock(g_csStatusWords);
  uint32_t& w = g_StatusWords.word[SW_PLUGIN_DEVICE_STATUS];
  w = (w & ~(3u << shift)) | ((value & 3u) << shift);
  return 0;
}

// Stores the word without setting g_WakeupMainLoop, so this call does not wake a sleeping main
// loop.
void SetRestartWord(uint32_t word) {
  Guard lock(g_csRuntime);
  g_RuntimeState.restartWord = word;
}

uint32_t GetRestartWord() {
  Guard lock(g_csRuntime);
  return g_RuntimeState.restartWord;
}

void Set3DFilmState(int on) {
  Guard lock(g_csRuntime);
  g_RuntimeState.filmOn = static_cast<uint8_t>(on);
}

int Get3DFilmState() {
  Guard lock(g_csRuntime);
  return g_RuntimeState.filmOn;
}

void SetEyeTrackRunning(int on) {
  Guard lock(g_csRuntime);
  g_RuntimeState.moduleRunning = static_cast<uint8_t>(on);
}

int GetEyeTrackRunning() {
  Guard lock(g_csRuntime);
  return g_RuntimeState.moduleRunning;
}

int IsEyeTrackRunning() { return GetEyeTrackRunning(); }

void SetWeaveBlocked(uint32_t v) {
  Guard lock(g_csRuntime);
  g_RuntimeState.weaveBlocked = v;
}

uint32_t GetWeaveBlocked() {
  Guard lock(g_csRuntime);
  return g_RuntimeState.weaveBlocked;
}

void SetDefaultParamsRequest(uint32_t v) {
  Guard lock(g_csRuntime);
  g_RuntimeState.defaultParamsRequest = v;
}

uint32_t GetDefaultParamsRequest() {
  Guard lock(g_csRuntime);
  return g_RuntimeState.defaultParamsRequest;
}

void SetPeerAlive(uint32_t v) {
  Guard lock(g_csRuntime);
  g_RuntimeState.peerAlive = v;
}

uint32_t GetPeerAlive() {
  Guard lock(g_csRuntime);
  return g_RuntimeState.peerAlive;
}

// One slot and no queue: a second status before TakeFilmAck replaces the first, and status 0 looks
// the same as none.
void SetFilmAck(uint32_t status) {
  Guard lock(g_csRuntime);
  g_RuntimeState.filmAck = status;
}

uint32_t TakeFilmAck() {
  Guard lock(g_csRuntime);
  const uint32_t ack = g_RuntimeState.filmAck;
  g_RuntimeState.filmAck = 0;
  return ack;
}

int GetStatisticsEnabled() { return g_StatEnabled.load(); }
void SetStatisticsEnabled(int enabled) { g_StatEnabled.store(enabled); }
bool GetInternetStatus() { return g_InternetOnline.load(); }
void SetInternetStatus(bool online) { g_InternetOnline.store(online); }
bool GetInternetCheckRequest() { return g_InternetCheckRequested.load(); }
void SetInternetCheckRequest(bool requested) { g_InternetCheckRequested.store(requested); }

// Empties the name lists and their counts and sets filmAckMode to 0, so the two list functions
// have to run again afterwards.
void ResetPlatformSelection() {
  Guard lock(g_csPlatform);
  g_PlatformSelection = PlatformSelection{};
}

void ResetRuntimeState() {
  Guard lock(g_csRuntime);
  g_RuntimeState = RuntimeState{};
  g_RuntimeState.deviceSerial = DEVICE_SERIAL_UNKNOWN;
}

void ResetFeatureStatus() {
  Guard lock(g_csFeatureStatus);
  g_FeatureStatus = 0;
}

void ResetStatusWords() {
  Guard lock(g_csStatusWords);
  g_StatusWords = StatusWords{};
  // Gives 0x00FFFF01: device state 1, the HW_MODE and DISPLAY_REG fields at 0xFF, the film and
  // eye-tracking codes at 0.
  g_StatusWords.word[SW_STATUS_0] = 0x1u | 0xFF00u | 0xFF0000u;
  g_StatusWords.word[SW_STATUS_1] = STATUS1_PLATFORM_LIST_LOCKED | STATUS1_EYETRACK_LIST_LOCKED;
}

// Takes the locks one after another, so another thread could see some records reset and others not
// yet. The events and g_LdcMapping are left alone.
void ResetSharedState() {
  g_FilmAckModeInUse.store(0);
  {
    Guard lock(g_csPlatformStatus);
    g_PlatformStatus = 0;
  }
  ResetPlatformSelection();
  ResetRuntimeState();
  ResetPreset3DParams();
  ResetWeaveResult();
  ResetEyetrackOptions();
  ResetFaceData();
  ResetFeatureStatus();
  ResetStatusWords();
  // The statistics flags start as a fresh process has them.
  g_StatEnabled.store(0);
  g_InternetOnline.store(false);
  g_InternetCheckRequested.store(true);
}
