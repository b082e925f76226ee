/*
 * Serves a message queue on one thread and turns its jobs into JSON messages for clients,
 * refreshes of the display device, and saves or restores of the weaving values. Data too large for
 * a message waits beside the queue: mode replies in a mailbox under their own key, eye-data
 * samples in a ring. A weave job transforms the face data, refreshes the device when asked, and
 * then sends the published weave values to each client slot that qualifies. Shared state is copied
 * out under its own lock, and the locks taken here are released before anything is sent.
 */
#include "core/broadcast.h"

#include <json/json.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <string>

#include "common/protocol.h"
#include "core/client_table.h"
#include "display/device/hwifc.h"
#include "display/device/y6_device.h"
#include "core/state_store.h"
#include "core/svr_log.h"
#include "core/tcp_server.h"
#include "display/display_registry.h"
#include "display/weaving/weave_params.h"
#include "display/weaving/weaving_transform.h"
#include "grispen/grispen.h"
#include "platform/clock.h"

uint32_t g_BroadcastMode = 1;
IwdtData g_IwdtValues{};
std::atomic<uint32_t> g_WeaveCounter{0};

namespace {

using Guard = std::lock_guard<CritSec>;

constexpr const char* THREAD_NAME = "BroardcastThread";
constexpr const char* EYETRACK_KEY = "SOFTWARE\\NOVIQ\\Eyetrack";
constexpr const char* XYZ_VALUE = "XYZ";
constexpr std::size_t HT_MAX_CHARS = 149;
constexpr LPARAM WEAVE_JOB_SAMPLES = 1;

std::atomic<platform::ThreadId> g_bcastThreadId{0};

// One entry per posted reply, keyed by the number its message carries, so a
// second request posted before the first reply went out keeps its own reply.
std::mutex g_modeReplyLock;
std::map<LPARAM, SwitchModeRecord> g_ModeReplyMailbox;
// Raised before use and under g_modeReplyLock, so the first key is 1.
LPARAM g_modeReplySeq = 0;

int DefaultReady() { return Y6Device_IsReady(); }
int DefaultRefresh(const IwdtData* values) { return HWIFC_RefreshIwdt(values); }

std::atomic<int (*)()> g_isReady{DefaultReady};
std::atomic<int (*)(const IwdtData*)> g_refresh{DefaultRefresh};

constexpr uint32_t SKIP_LOG_PERIOD_MS = 60000;

struct WeaveSample {
  FaceData face;
  uint32_t faceState;
};

// The ring beside g_FaceData (g_csFaceData): sample n sits at n % size; samples
// after g_sampleDone up to g_sampleHead wait for the broadcast thread.
WeaveSample g_sampleRing[WEAVE_SAMPLE_RING];
uint64_t g_sampleHead = 0;
uint64_t g_sampleDone = 0;

std::atomic<uint64_t> g_skippedSamples{0};
// The skip total as last logged; a difference from g_skippedSamples means there is something new
// to report.
uint64_t g_skippedLogged = 0;  // broadcast thread only
bool g_skipLogOnce = false;
uint32_t g_skipLogTick = 0;

bool Post(UINT message, LPARAM lParam) {
  // The id is read once, so the test and the post use the same value even if the thread ends in
  // between.
  const platform::ThreadId id = g_bcastThreadId.load();
  return id != 0 && platform::PostThreadMsg(id, message, 0, lParam);
}

// A weave value outside the float range is held at the range's end rather than
// narrowed (which is undefined).
float ToFloat(double v) {
  // An infinity also ends up at the limit. A NaN fails both comparisons and is passed on as NaN.
  if (v > static_cast<double>(FLT_MAX)) return FLT_MAX;
  if (v < -static_cast<double>(FLT_MAX)) return -FLT_MAX;
  return static_cast<float>(v);
}

// The float's bit pattern as an integer, 1.0f giving 1065353216. Stored this way a value comes
// back exactly, with no decimal rounding.
int32_t FloatBits(float f) {
  int32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

float BitsFloat(int32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

std::string Format(const char* fmt, double v) {
  // The longest "%f" text of a double is a sign, 309 digits, a point and 6 decimals, which fits in
  // 512.
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

std::string FormatInt(int32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d", v);
  return buf;
}

// "%d,%d,%d" as the XYZ text holds it: a number that is missing (and those after
// it) counts as 0; each number keeps its low 32 bits.
void ParseXyz(const char* text, int32_t out[3]) {
  // Zeroed first, so that each early return leaves the remaining numbers at 0. "5,,7" gives 5, 0,
  // 0: the second number is missing, so the 7 is not reached.
  out[0] = out[1] = out[2] = 0;
  const char* p = text;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (*p != ',') return;
      ++p;
    }
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(p, &end, 10);
    if (end == p) return;
    // Going through unsigned keeps the low 32 bits without a signed overflow: "4294967295" becomes
    // -1. Text beyond the long long range is clamped by strtoll first, and its low bits are then
    // taken.
    out[i] = static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(v)));
    p = end;
  }
}

// Compares exactly, with no tolerance, because a match lets a finished frame be sent again. A NaN
// weave value never equals itself and so only causes a rebuild.
bool SameWeave(const PublishedWeave& a, const PublishedWeave& b) {
  return a.pitch == b.pitch && a.slant == b.slant && a.view == b.view && a.cameraX == b.cameraX &&
         a.cameraY == b.cameraY && a.LX == b.LX && a.LY == b.LY && a.LZ == b.LZ && a.RX == b.RX && a.RY == b.RY &&
         a.RZ == b.RZ && a.FX == b.FX && a.FY == b.FY && a.FW == b.FW && a.FH == b.FH;
}

// SERVER_MSG 7 from the published values; `ht` empty: no HT member.
Json::Value BuildWeaveMessage(const PublishedWeave& w, int faceCount, int32_t mode, uint32_t counter,
                              const std::string& ht) {
  Json::Value msg = NqsNewMessage(NQS_MSG_WEAVE_BROADCAST, CLIENT_TYPE_BROADCAST);
  msg[NQS_KEY_FACE_NUM] = faceCount;
  if (mode == 2) {
    // These three go out as text with six decimals, 0.1234567 as "0.123457", unlike the eye
    // coordinates, which are JSON numbers.
    msg[NQS_KEY_SLANT] = Format("%f", w.slant);
    msg[NQS_KEY_PITCH] = Format("%f", w.pitch);
    msg[NQS_KEY_CTVIEW] = Format("%f", w.view);
  }
  msg[NQS_KEY_CAMERAX] = FormatInt(w.cameraX);
  msg[NQS_KEY_CAMERAY] = FormatInt(w.cameraY);
  msg[NQS_KEY_LX] = static_cast<double>(w.LX);
  msg[NQS_KEY_LY] = static_cast<double>(w.LY);
  msg[NQS_KEY_LZ] = static_cast<double>(w.LZ);
  msg[NQS_KEY_RX] = static_cast<double>(w.RX);
  msg[NQS_KEY_RY] = static_cast<double>(w.RY);
  msg[NQS_KEY_RZ] = static_cast<double>(w.RZ);
  // Unsigned members carry the signed values' 32-bit patterns.
  msg[NQS_KEY_FX] = Json::UInt(static_cast<uint32_t>(w.FX));
  msg[NQS_KEY_FY] = Json::UInt(static_cast<uint32_t>(w.FY));
  msg[NQS_KEY_FW] = Json::UInt(static_cast<uint32_t>(w.FW));
  msg[NQS_KEY_FH] = Json::UInt(static_cast<uint32_t>(w.FH));
  msg[NQS_KEY_CNT] = Json::UInt(counter);
  if (!ht.empty()) msg[NQS_KEY_HT] = ht;
  return msg;
}

void RunJob(const platform::ThreadMsg& m) {
  switch (m.message) {
    case BCAST_MSG_MODE_REPLY: {
      SwitchModeRecord rec;
      {
        // The record is copied and its entry erased under the lock, while the sending comes after
        // it, so threads posting replies do not wait for the send. A key without an entry sends
        // nothing.
        std::lock_guard<std::mutex> lock(g_modeReplyLock);
        auto it = g_ModeReplyMailbox.find(m.lParam);
        if (it == g_ModeReplyMailbox.end()) return;
        rec = it->second;
        g_ModeReplyMailbox.erase(it);
      }
      Send3DModeAck(&rec);
      break;
    }
    case BCAST_MSG_WEAVE:
      // Both weave jobs share one message number; lParam tells the waiting samples from the latest
      // face data.
      if (m.lParam == WEAVE_JOB_SAMPLES) {
        WeavingBroadcastSamples();
      } else {
        WeavingBroadcast();
      }
      break;
    case BCAST_MSG_XYZ_BACKUP: BackupWeavingParam(); break;
    case BCAST_MSG_XYZ_RELOAD: ReloadWeavingParam(); break;
    default: break;
  }
}

}  // namespace

// ---------------------------------------------------------------------------

void BroardcastThread() {
  // The queue has to exist before the id is published below, because other threads may post as
  // soon as they see the id.
  platform::EnsureThreadQueue();
  const platform::ThreadId self = platform::CurrentThreadId();
  g_bcastThreadId = self;
  LogPrint(1, "Create %s OK.\n", THREAD_NAME);
  for (;;) {
    platform::ThreadMsg m;
    const int got = platform::GetThreadMsg(&m);
    if (got == 0) break;
    if (got < 0) {
      LogPrint(0, "Get broadcaset mesg err in %s\n", THREAD_NAME);
      platform::ThreadId expected = self;
      g_bcastThreadId.compare_exchange_strong(expected, 0);
      return;
    }
    // Quit is an ordinary queued message: jobs posted before it still run, those behind it do not.
    if (m.message == BCAST_MSG_QUIT) break;
    // A standard exception costs only the job that threw it; the loop goes on with the next
    // message.
    try {
      RunJob(m);
    } catch (const std::exception& e) {
      LogPrint(0, "Broadcast job %u failed: %s\n", m.message, e.what());
    }
  }
  LogPrint(1, "Thread %s is destoryed.\n", THREAD_NAME);
  platform::ThreadId expected = self;
  // Clears the id only if it is still this thread's, so a successor that has already published its
  // own keeps it.
  g_bcastThreadId.compare_exchange_strong(expected, 0);
}

platform::ThreadId GetBroadcastThreadId() { return g_bcastThreadId.load(); }

int PostModeReply(const SwitchModeRecord* record) {
  if (record == nullptr) return -1;
  LPARAM key;
  {
    std::lock_guard<std::mutex> lock(g_modeReplyLock);
    key = ++g_modeReplySeq;
    // Stored before the post, since the broadcast thread may take the message at once and look the
    // key up.
    g_ModeReplyMailbox[key] = *record;
  }
  if (Post(BCAST_MSG_MODE_REPLY, key)) return 0;
  {
    std::lock_guard<std::mutex> lock(g_modeReplyLock);
    // Without a message nobody would ever fetch this entry, so it is taken back.
    g_ModeReplyMailbox.erase(key);
  }
  LogPrint(0, "Post message (%d) failed.\n", static_cast<int>(BCAST_MSG_MODE_REPLY));
  return -1;
}

int PostWeaveBroadcast() {
  if (Post(BCAST_MSG_WEAVE, 0)) return 0;
  LogPrint(0, "Post message (%d) failed.\n", static_cast<int>(BCAST_MSG_WEAVE));
  return -1;
}

int PostWeaveSamples() {
  if (Post(BCAST_MSG_WEAVE, WEAVE_JOB_SAMPLES)) return 0;
  LogPrint(0, "Post message (%d) failed.\n", static_cast<int>(BCAST_MSG_WEAVE));
  return -1;
}

void PushWeaveSampleLocked(const FaceData& face, uint32_t faceState) {
  // The head moves first, so sample 1 goes to index 1 and sample 512 to index 0. A full ring is
  // simply overwritten; the reader works out from head and done how many samples were lost.
  ++g_sampleHead;
  g_sampleRing[g_sampleHead % WEAVE_SAMPLE_RING] = WeaveSample{face, faceState};
}

uint64_t GetSkippedWeaveSamples() { return g_skippedSamples.load(); }

void ResetWeaveSamples() {
  Guard lock(g_csFaceData);
  // Moving the done mark up is enough; the old entries stay in the ring but no longer count as
  // waiting.
  g_sampleDone = g_sampleHead;
}

int StopBroadcastThread() {
  if (Post(BCAST_MSG_QUIT, 0)) return 0;
  LogPrint(0, "Post message (%d) failed.\n", static_cast<int>(BCAST_MSG_QUIT));
  return -1;
}

int PostXyzBackup() { return Post(BCAST_MSG_XYZ_BACKUP, 0) ? 0 : -1; }
int PostXyzReload() { return Post(BCAST_MSG_XYZ_RELOAD, 0) ? 0 : -1; }

void SetBroadcastDevice(const BroadcastDevice& device) {
  g_isReady = device.isReady ? device.isReady : DefaultReady;
  g_refresh = device.refresh ? device.refresh : DefaultRefresh;
}

// ---------------------------------------------------------------------------

void Send3DModeAck(const SwitchModeRecord* record) {
  Json::Value msg = NqsNewMessage(NQS_MSG_SET_3D_MODE_ACK, record->clientType);
  // The casts send a negative field as its 32-bit pattern, -1 as 4294967295.
  msg[NQS_KEY_CLIENT_TYPE] = Json::UInt(static_cast<uint32_t>(record->clientType));
  msg[NQS_KEY_OPTION] = Json::UInt(static_cast<uint32_t>(record->option));
  msg[NQS_KEY_Y6ENABLE] = Json::UInt(static_cast<uint32_t>(record->y6Enable));
  msg[NQS_KEY_MODE] = Json::UInt(static_cast<uint32_t>(record->mode));
  msg[NQS_KEY_FOCUS_DEPTH] = Json::UInt(static_cast<uint32_t>(record->focusDepth));
  msg[NQS_KEY_IS2D] = Json::UInt(static_cast<uint32_t>(record->is2D));
  msg[NQS_KEY_STATUS] = Json::UInt(static_cast<uint32_t>(record->status));
  // The record holds the connection id in its 32-bit reply word.
  const ConnId socket{static_cast<uint64_t>(static_cast<uint32_t>(record->replySocket))};
  SendJsonToClient(msg, socket, true);
}

namespace {

// One weave broadcast of the sample `face` (null: the latest g_FaceData) with
// its face state; the device is refreshed only when `refresh` is set.
int BroadcastOne(uint32_t faceState, const FaceData* face, bool refresh) {
  int32_t platformIdx, eyeTrackIdx;
  uint32_t deviceFlags;
  {
    Guard lock(g_csPlatform);
    platformIdx = g_PlatformSelection.curPlatformIdx;
    eyeTrackIdx = g_PlatformSelection.curEyeTrackIdx;
    deviceFlags = g_PlatformSelection.deviceFlags;
  }
  // Returns before the transform and the counter, so a job for a device that is not ready uses up
  // no CNT value.
  if (!g_isReady.load()()) return -1;

  int faceCount = 0;
  // Only face state 2 runs the transform. In any other state, or when the transform fails, the
  // broadcast still goes out with a face count of 0 and the weave values published before.
  if (faceState == 2) {
    const int r = face != nullptr ? WeavingTransform(platformIdx, eyeTrackIdx, *face)
                                  : WeavingTransform(platformIdx, eyeTrackIdx);
    if (r == 0) {
      faceCount = 1;
    } else {
      LogPrint(0, "Weave transform error!\n");
    }
  }

  // Comes before the broadcast mode is looked at, so the device can be refreshed even while mode 0
  // keeps messages from clients.
  if (refresh && (deviceFlags & DEVICE_FLAG_NO_REFRESH) == 0) {
    {
      Guard lock(g_csWeaveResult);
      g_IwdtValues.slant = ToFloat(g_WeaveResult.slant);
      g_IwdtValues.pitch = ToFloat(g_WeaveResult.pitch);
      g_IwdtValues.view = ToFloat(g_WeaveResult.view);
    }
    int32_t faceNum;
    // A queued sample uses its own face count, because g_FaceData may already hold a later one.
    if (face != nullptr) {
      faceNum = face->FACENUM;
    } else {
      Guard lock(g_csFaceData);
      faceNum = g_FaceData.FACENUM;
    }
    if (faceNum > 0) g_refresh.load()(&g_IwdtValues);
  }

  int32_t mode;
  {
    Guard lock(g_csBroadcast);
    mode = static_cast<int32_t>(g_BroadcastMode);
  }
  // 3 and above become 1. A word above 0x7FFFFFFF turns negative in the cast and passes through;
  // being neither 0 nor 2, it also gives a message without slant, pitch and view.
  if (mode > 2) mode = 1;
  if (mode == 0) return 0;

  // Taken once per broadcast, so all clients get the same number for it. It wraps to 0 after
  // 4294967295.
  const uint32_t counter = ++g_WeaveCounter;
  // Every qualifying slot gets the message built from what it reads; the text
  // is made again only when that differs from the previous slot's.
  std::string frame;
  // The zeroed values are no usable match by themselves; the empty frame is what forces the first
  // build.
  PublishedWeave built{};
  std::string builtHt;
  for (int slot = 0; slot < CLIENT_SLOTS; ++slot) {
    ConnId socket = NO_CONN;
    {
      Guard lock(g_csClients);
      // A result of 1 means that control bit 0 differs from 1, so clients with the bit set are
      // passed over, as are free and unidentified slots.
      if (ClientManage::TestClientControlBit(slot, 0, 1, &socket, nullptr) != 1) continue;
      // The request must be exactly 1. The negative result for the eye-tracking module's own slot
      // drops it here too.
      if (ClientManage::GetEyeTrackRequestAt(slot, nullptr, nullptr) != 1) continue;
    }
    PublishedWeave w;
    {
      // Read again for each slot: if new values are published during the loop, later clients get
      // those under the same counter.
      Guard lock(g_csWeaveResult);
      w = g_WeaveResult;
    }
    const char* hand = fnGetHandTrackData();
    std::string ht = hand != nullptr ? hand : "";
    // Hand-tracking text of 150 characters or more is left out whole, not cut, and the message
    // then has no HT member.
    if (ht.size() > HT_MAX_CHARS) ht.clear();
    if (frame.empty() || !SameWeave(w, built) || ht != builtHt) {
      frame = NqsFrameMessage(BuildWeaveMessage(w, faceCount, mode, counter, ht));
      built = w;
      builtHt = ht;
    }
    SendFrameToClient(frame, socket, true);
  }
  return 0;
}

}  // namespace

int WeavingBroadcast() {
  uint32_t faceState;
  {
    Guard lock(g_csRuntime);
    // Taking the state also clears it, so a second job with no new eye data in between broadcasts
    // a face count of 0.
    faceState = g_RuntimeState.faceState;
    g_RuntimeState.faceState = 0;
  }
  return BroadcastOne(faceState, nullptr, true);
}

int WeavingBroadcastSamples() {
  WeaveSample batch[WEAVE_SAMPLE_RING];
  uint32_t count = 0;
  uint64_t skipped = 0;
  {
    Guard lock(g_csFaceData);
    // With head 600 and done 0, 600 samples wait in 512 places: 88 are skipped, done becomes 88,
    // and samples 89 to 600 are copied. This bound also keeps the batch array from overflowing.
    const uint64_t waiting = g_sampleHead - g_sampleDone;
    if (waiting > WEAVE_SAMPLE_RING) {
      skipped = waiting - WEAVE_SAMPLE_RING;
      g_sampleDone += skipped;
    }
    for (uint64_t n = g_sampleDone + 1; n <= g_sampleHead; ++n) batch[count++] = g_sampleRing[n % WEAVE_SAMPLE_RING];
    g_sampleDone = g_sampleHead;
  }
  if (count > 0) {
    Guard lock(g_csRuntime);
    // These samples carry their own state, so the shared one is cleared to keep a later
    // WeavingBroadcast from using it again. With no samples it is left alone.
    g_RuntimeState.faceState = 0;
  }
  if (skipped > 0) g_skippedSamples += skipped;
  const uint64_t total = g_skippedSamples.load();
  if (total != g_skippedLogged) {
    const uint32_t now = platform::TickCount32();
    // The first skip is logged at once, later ones at most once a minute. A total held back stays
    // different from g_skippedLogged, so a later call reports it even if that call skips nothing.
    // The unsigned subtraction stays right when the tick count wraps.
    if (!g_skipLogOnce || now - g_skipLogTick >= SKIP_LOG_PERIOD_MS) {
      LogPrint(1, "Weave broadcast fell behind: %llu eye-data samples skipped.\n",
               static_cast<unsigned long long>(total));
      g_skippedLogged = total;
      g_skipLogOnce = true;
      g_skipLogTick = now;
    }
  }
  for (uint32_t i = 0; i < count; ++i) BroadcastOne(batch[i].faceState, &batch[i].face, i + 1 == count);
  // Counts the samples taken from the ring, including those for which BroadcastOne returned early.
  return static_cast<int>(count);
}

void BackupWeavingParam() {
  char text[64];
  // The text order is pitch, slant, view. Three numbers of at most 11 characters and two commas
  // fit easily in 64.
  std::snprintf(text, sizeof text, "%d,%d,%d", FloatBits(g_IwdtValues.pitch), FloatBits(g_IwdtValues.slant),
                FloatBits(g_IwdtValues.view));
  DisplayRegWriteString(EYETRACK_KEY, XYZ_VALUE, text, static_cast<uint32_t>(std::strlen(text)));
  LogPrint(2, "WeavingParam Backuped : %s\n", text);
}

void ReloadWeavingParam() {
  char text[64];
  if (DisplayRegReadString(EYETRACK_KEY, XYZ_VALUE, text, sizeof text) == 0) {
    int32_t bits[3];
    ParseXyz(text, bits);
    // IwdtData starts with slant while the text starts with pitch, hence index 1 before index 0.
    const IwdtData v{BitsFloat(bits[1]), BitsFloat(bits[0]), BitsFloat(bits[2])};
    // A stored pattern that is no finite number never reaches the device.
    if (std::isfinite(v.slant) && std::isfinite(v.pitch) && std::isfinite(v.view)) {
      g_IwdtValues = v;
      // A zero pitch or slant, as from a text with missing numbers, is kept in g_IwdtValues but
      // not sent to the device.
      if (g_IwdtValues.pitch != 0.0f && g_IwdtValues.slant != 0.0f) g_refresh.load()(&g_IwdtValues);
    } else {
      LogPrint(1, "WeavingParam XYZ holds no usable values.\n");
    }
  } else {
    // Gives the log line below an empty string to print when nothing was read.
    text[0] = '\0';
  }
  LogPrint(2, "WeavingParam Reloaded : %s\n", text);
}
