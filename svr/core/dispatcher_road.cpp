// The dispatcher's cases on the road of an eye-data sample: keep-alive, eye data
// with the automatic 2D/3D switching it drives, and the switching settings.
#include <cfloat>
#include <cmath>
#include <mutex>

#include "common/protocol.h"
#include "common/registry.h"
#include "core/broadcast.h"
#include "core/dispatcher_cases.h"
#include "display/device/hwifc.h"
#include "core/state_store.h"
#include "core/svr_log.h"
#include "core/tcp_server.h"
#include "display/weaving/weave_params.h"
#include "platform/clock.h"

// The settings are atomics because handlers reload them while ElacStep reads them without a common
// lock.
std::atomic<int32_t> g_ElacEnable{0};
std::atomic<int32_t> g_ElacMode{0};
std::atomic<int32_t> g_ElacT2{0};
std::atomic<int32_t> g_ElacT3{0};
std::atomic<uint32_t> g_3DShowEnable{0};
// 1 lets ElacStep switch. ElacOnSetMode sets it for a fitting tray request and clears it for any
// other mode request.
std::atomic<int32_t> g_ElacArmed{0};
// 0 after a reset, otherwise the ELAC_ value last requested; ElacStep compares against it to post
// a switch only on a change.
std::atomic<int32_t> g_ElacState{0};
// A one-shot flag: ElacOnSetMode raises it, and the next ElacStep takes it down and restarts the
// hold-off from its own tick.
std::atomic<int32_t> g_ElacHoldOffReset{0};

namespace {

using Guard = std::lock_guard<CritSec>;

constexpr const char* TRAY_KEY = "SOFTWARE\\NOVIQ\\Tray";
constexpr uint32_t ELAC_HOLD_OFF_MS = 6000;
constexpr int32_t ELAC_3D = 1;
constexpr int32_t ELAC_2D = 3;
constexpr int32_t ELAC_2D_FLAT = 4;

// The timing of the eye-data path. Two eye-data sources (types 5 and 0) may be
// connected at once: their steps run one after the other under g_elacLock,
// which also guards the switching's own mode record.
struct ElacTiming {
  bool holdOffPassed = false;
  uint32_t holdOffStart = 0;
  // faceSeen and noFace are never both true. Both false means that the next sample starts a new
  // timing.
  bool faceSeen = false;
  uint32_t faceSeenSince = 0;
  bool noFace = false;
  uint32_t noFaceSince = 0;
};

std::mutex g_elacLock;
ElacTiming g_elacTiming;
SwitchModeRecord g_ElacSwitchRecord{};

uint32_t DefaultTick() { return platform::TickCount32(); }
int DefaultSwitcher(const SwitchModeRecord* record) { return HWIFC_SwitchMode(record); }

std::atomic<ElacTickSource> g_elacTick{DefaultTick};
std::atomic<ElacModeSwitcher> g_elacSwitcher{DefaultSwitcher};

// An eye position is read as a 32-bit float: a number beyond its range cannot
// be one, and the message is dropped like any member of the wrong type.
float ReadFloat(const NqsReader& r, const char* key) {
  const double v = r.Real(key);
  // Written as a negated comparison so that NaN is refused too: every comparison with NaN is
  // false, which the negation turns into a throw.
  if (!(std::fabs(v) <= static_cast<double>(FLT_MAX))) throw NqsMalformedMessage(key);
  return static_cast<float>(v);
}

// On failure *value is left untouched, so callers must choose their own fallback.
bool ReadTrayDword(const char* name, DWORD* value) {
  DWORD v = 0;
  if (RegReadDword(HKEY_LOCAL_MACHINE, TRAY_KEY, name, &v) != ERROR_SUCCESS) return false;
  *value = v;
  return true;
}

}  // namespace

// ---- keep-alive ----

void OnKeepAlive(const ClientRequest& s) {
  SendJsonToClient(NqsNewMessage(NQS_MSG_KEEP_ALIVE_ACK, s.statedType), s.socket, true);
}

void OnKeepAliveAck(const ClientRequest& s) {
  {
    // The answer is counted under the client lock; the peer's alive mark is set after it is
    // released.
    Guard lock(g_csClients);
    ClientManage::IncKeepAliveAnswers(s.socket);
  }
  if (s.registeredType == CLIENT_TYPE_DISPLAY_PEER) SetPeerAlive(1);
}

// ---- eye data ----

void OnEyeData(const ClientRequest& s) {
  // Samples from other client types are ignored before any member is read.
  if (s.registeredType != CLIENT_TYPE_EYETRACK_MODULE && s.registeredType != CLIENT_TYPE_EYE_DATA) return;
  const NqsReader& r = s.reader;
  // Every member is read before anything is stored: a malformed one drops the
  // whole sample, never half of it.
  const int32_t faceNum = r.Int(NQS_KEY_FACENUM);
  const int32_t eyeTrackId = r.Int(NQS_KEY_EYETRACKID);
  FaceData sample{};
  // A sample without a face may lack the position members, so they are not read. g_FaceData then
  // keeps the last face's position, and only the face count and the id change.
  if (faceNum > 0) {
    sample.LX = ReadFloat(r, NQS_KEY_LX);
    sample.LY = ReadFloat(r, NQS_KEY_LY);
    sample.LZ = ReadFloat(r, NQS_KEY_LZ);
    sample.RX = ReadFloat(r, NQS_KEY_RX);
    sample.RY = ReadFloat(r, NQS_KEY_RY);
    sample.RZ = ReadFloat(r, NQS_KEY_RZ);
    sample.FX = r.Int(NQS_KEY_FX);
    sample.FY = r.Int(NQS_KEY_FY);
    sample.FW = r.Int(NQS_KEY_FW);
    sample.FH = r.Int(NQS_KEY_FH);
  }
  const uint32_t faceState = faceNum > 0 ? 2 : 1;
  {
    Guard lock(g_csFaceData);
    g_FaceData.FACENUM = faceNum;
    g_FaceData.EYETRACKID = eyeTrackId;
    if (faceNum > 0) {
      g_FaceData.LX = sample.LX;
      g_FaceData.LY = sample.LY;
      g_FaceData.LZ = sample.LZ;
      g_FaceData.RX = sample.RX;
      g_FaceData.RY = sample.RY;
      g_FaceData.RZ = sample.RZ;
      // The midpoint between the eyes: LX -30 and RX 34 give MX 2.
      g_FaceData.MX = (sample.LX + sample.RX) / 2.0f;
      g_FaceData.MY = (sample.LY + sample.RY) / 2.0f;
      g_FaceData.MZ = (sample.LZ + sample.RZ) / 2.0f;
      g_FaceData.FX = sample.FX;
      g_FaceData.FY = sample.FY;
      g_FaceData.FW = sample.FW;
      g_FaceData.FH = sample.FH;
    }
    // The sample travels to the broadcast with its own values: a later one
    // must not overwrite it while its broadcast waits.
    PushWeaveSampleLocked(g_FaceData, faceState);
  }
  {
    Guard lock(g_csRuntime);
    g_RuntimeState.faceState = faceState;
  }
  // Called with no lock held, since it takes g_elacLock and then g_csClients itself. The queued
  // sample is posted last, after the state and any switch it caused.
  ElacStep(faceNum, s.socket, s.registeredType);
  PostWeaveSamples();
}

// ---- automatic 2D/3D switching ----

void ElacStep(int faceNum, ConnId sender, int senderType) {
  int filmRequest = -1;  // set when a switch was posted
  {
    std::lock_guard<std::mutex> lock(g_elacLock);
    ElacTiming& t = g_elacTiming;
    const uint32_t now = g_elacTick.load()();
    if (g_ElacHoldOffReset.exchange(0) == 1) {
      t.holdOffPassed = false;
      t.holdOffStart = now;
    } else if (now - t.holdOffStart > ELAC_HOLD_OFF_MS) {
      t.holdOffPassed = true;
    }
    // The hold-off above is timed even while the switching is not armed; the face timers below are
    // not.
    if (g_ElacArmed.load() != 1 || !t.holdOffPassed) return;

    // Only the first sample of a run sets its start time; later ones of the same kind leave it
    // alone. A negative count matches neither branch.
    if (faceNum > 0 && !t.faceSeen) {
      t.faceSeenSince = now;
      t.faceSeen = true;
      t.noFace = false;
      t.noFaceSince = 0;
    } else if (faceNum == 0 && !t.noFace) {
      t.noFaceSince = now;
      t.noFace = true;
      t.faceSeen = false;
      t.faceSeenSince = 0;
    }

    SwitchModeRecord& rec = g_ElacSwitchRecord;
    // With T3 at 500 and a face since tick 10000, a sample at 10500 does not switch but one at
    // 10501 does.
    if (t.faceSeen && now - t.faceSeenSince > static_cast<uint32_t>(g_ElacT3.load())) {
      if (g_ElacState.load() != ELAC_3D) {
        LogPrint(2, "ELAC switch to 3D\n");
        rec.replySocket = 0;  // no SERVER_MSG 86 for the switching's own requests
        rec.clientType = CLIENT_TYPE_TRAY;
        rec.option = 1;
        rec.y6Enable = 0;
        rec.focusDepth = 63;
        rec.is2D = 0;
        // rec.mode is not written here, so it keeps the value that ElacOnSetMode copied in from
        // the tray's request.
        rec.hwMode = 1;
        g_ElacState = ELAC_3D;
        // Runs under g_elacLock, so a switcher must not call back into GetElacSwitchRecord or
        // ResetElacState: the mutex is not recursive.
        g_elacSwitcher.load()(&rec);
        filmRequest = 1;
      }
      // Cleared even if no switch was needed, so the next sample starts a fresh count.
      t.faceSeen = false;
      t.noFace = false;
    }
    if (t.noFace && now - t.noFaceSince > static_cast<uint32_t>(g_ElacT2.load())) {
      const int32_t state = g_ElacState.load();
      // Both 2D states count as 2D already, so a changed ELAC_MODE shows only at the next switch
      // from 3D to 2D.
      if (state != ELAC_2D && state != ELAC_2D_FLAT) {
        LogPrint(2, "ELAC switch to 2D\n");
        rec.replySocket = 0;
        rec.clientType = CLIENT_TYPE_TRAY;
        rec.y6Enable = 0;
        rec.focusDepth = 63;
        if (g_ElacMode.load() == 0) {
          rec.is2D = 0;
          rec.hwMode = 3;
          rec.option = 3;
          g_ElacState = ELAC_2D;
        } else {
          rec.is2D = 1;
          rec.hwMode = 4;
          rec.option = 10;
          g_ElacState = ELAC_2D_FLAT;
        }
        g_elacSwitcher.load()(&rec);
        filmRequest = 0;
      }
      t.faceSeen = false;
      t.noFace = false;
    }
  }
  // From here g_elacLock is free, so it is never held together with the client lock. The film
  // request is recorded for the client whose sample caused the switch.
  if (filmRequest < 0) return;
  {
    Guard lock(g_csClients);
    ClientManage::SetFilmRequest(sender, senderType, filmRequest);
  }
  SetStateEvent(g_WakeupMainLoop);
}

// Arms the switching only if it is enabled, 3D show is on, and the tray asked for hwMode 1. Any
// other request disarms it, whichever client sent it.
void ElacOnSetMode(const SwitchModeRecord* request, int senderType) {
  if (request == nullptr) return;
  const int32_t enable = g_ElacEnable.load();
  const uint32_t show = g_3DShowEnable.load();
  LogPrint(2, "ELAC_EN=%d,3DShow=%d,clientType=%d,y6mdMsg.md=%d  \n", enable, static_cast<int>(show),
           request->clientType, request->hwMode);
  if (enable == 1 && show == 1 && senderType == CLIENT_TYPE_TRAY && request->hwMode == 1) {
    {
      std::lock_guard<std::mutex> lock(g_elacLock);
      // Record, hold-off reset and armed flag change in one hold, so ElacStep cannot find the
      // switching armed with the old hold-off still counting as passed.
      g_ElacSwitchRecord = *request;
      g_ElacHoldOffReset = 1;
      g_ElacArmed = 1;
    }
    LogPrint(2, "Get and Set ELAC \n");
    g_ElacState = ELAC_3D;
  } else {
    g_ElacArmed = 0;
  }
}

SwitchModeRecord GetElacSwitchRecord() {
  std::lock_guard<std::mutex> lock(g_elacLock);
  return g_ElacSwitchRecord;
}

void SetElacTickSource(ElacTickSource source) { g_elacTick = source ? source : DefaultTick; }
void SetElacModeSwitcher(ElacModeSwitcher switcher) { g_elacSwitcher = switcher ? switcher : DefaultSwitcher; }

// Clears the running state only; the tray settings, the 3D show flag, the tick source and the
// switcher stay as they are.
void ResetElacState() {
  std::lock_guard<std::mutex> lock(g_elacLock);
  g_elacTiming = ElacTiming{};
  g_ElacSwitchRecord = SwitchModeRecord{};
  g_ElacArmed = 0;
  g_ElacState = 0;
  g_ElacHoldOffReset = 0;
}

// ---- settings ----

void LoadTrayOptions() {
  DWORD value = 0;
  // Without an ELAC value the switching is disabled and g_ElacMode keeps its old value; with one,
  // a missing ELAC_MODE means 0.
  if (ReadTrayDword("ELAC", &value)) {
    g_ElacEnable = static_cast<int32_t>(value);
    DWORD mode = 0;
    g_ElacMode = ReadTrayDword("ELAC_MODE", &mode) ? static_cast<int32_t>(mode) : 0;
  } else {
    g_ElacEnable = 0;
  }
  // A missing T2 or T3 becomes 0, which lets the switch follow as soon as a later sample has a
  // newer tick.
  g_ElacT2 = ReadTrayDword("T2", &value) ? static_cast<int32_t>(value) : 0;
  g_ElacT3 = ReadTrayDword("T3", &value) ? static_cast<int32_t>(value) : 0;
}

void OnReloadTrayOptions(const ClientRequest&) { LoadTrayOptions(); }
