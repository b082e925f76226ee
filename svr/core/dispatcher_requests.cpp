// Requests that turn into the service's run-time wishes (eye tracking, 3D film,
// 3D mode) and the tray's control messages.
#include <mutex>
#include <string>

#include "common/log.h"
#include "common/protocol.h"
#include "core/broadcast.h"
#include "core/dispatcher_cases.h"
#include "core/dispatcher_requests.h"
#include "display/device/hwifc.h"
#include "core/stat_upload.h"
#include "core/state_store.h"
#include "core/statistics.h"
#include "core/tcp_server.h"

// OnSet3DMode overwrites the other fields it uses on every request, but hwMode can survive from an
// earlier one, when the option does not ask for a mode or names an unknown one.
SwitchModeRecord g_SwitchModeRequest{};

namespace {

using Guard = std::lock_guard<CritSec>;

// Two clients sending 85 at once must not mix their writes of the record.
std::mutex g_SwitchModeLock;

// Guards g_Posts alone and is held just long enough to copy or replace the set, so no post ever
// runs under it.
std::mutex g_PostsLock;
RequestPosts g_Posts;

// Hands out a copy, so a handler works with one consistent set for its whole run even if
// SetRequestPosts swaps the posts meanwhile.
RequestPosts Posts() {
  std::lock_guard<std::mutex> lock(g_PostsLock);
  return g_Posts;
}

unsigned long long IdText(ConnId id) { return ConnIdValue(id); }

// The later of the stored deadline and the candidate: a deadline only moves later.
void MoveDeadlineLater(uint64_t* deadline, uint64_t candidate) {
  // The test and the write share one hold, so two clients cannot replace a later deadline with an
  // earlier one: with 5000 stored, a candidate of 4000 changes nothing.
  Guard lock(g_csRuntime);
  if (static_cast<int64_t>(*deadline) < static_cast<int64_t>(candidate)) *deadline = candidate;
}

uint32_t CappedDelay(const NqsReader& r) {
  const uint32_t delay = r.UInt(NQS_KEY_DELAY_TIME);
  return delay > TURN_OFF_MAX_DELAY_MS ? TURN_OFF_MAX_DELAY_MS : delay;
}

// The tray's and the debug tool's log byte (bits 8-15 of the word): bit 7 asks
// for a new level, bits 0-2 give it.
void ApplyServiceLogByte(uint32_t word) {
  // The level bits reach 7 but the modulo folds them to 0-3. Word 0x8500 gives byte 0x85: bit 7 is
  // set, and 5 % 4 sets level 1. Word 0x0500 has bit 7 clear and leaves the level alone.
  const uint32_t byte = (word >> 8) & 0xFFu;
  if ((byte & 0x80u) != 0) LogSetLevel(static_cast<int>((byte & 7u) % 4u), 3);
}

// Looks the target up under the client lock but sends after releasing it, so a slow send does not
// hold up the client table. With no client of that type the message is silently dropped.
void ForwardTo(int targetType, const Json::Value& msg) {
  ConnId target = NO_CONN;
  {
    Guard lock(g_csClients);
    if (ClientManage::FindClientByType(targetType, &target, 0, nullptr) != 0) return;
  }
  SendJsonToClient(msg, target, false);
}

}  // namespace

// Handlers that are already running keep the copy they took; later ones see the new set. An empty
// RequestPosts brings the real posts back.
void SetRequestPosts(RequestPosts posts) {
  std::lock_guard<std::mutex> lock(g_PostsLock);
  g_Posts = std::move(posts);
}

// Any non-zero option counts as on, while the reply echoes the number as it came. Turning off only
// moves the close deadline and withdraws this client's request; the main loop is then woken to act
// on both.
void OnTurnEyeTrack(const ClientRequest& s) {
  Json::Value reply = NqsNewMessage(NQS_MSG_TURN_EYETRACK_ACK, s.statedType);
  const int32_t option = s.reader.Int(NQS_KEY_ON_OFF_OPTION);
  reply[NQS_KEY_ON_OFF_OPTION] = option;
  LogPrint(2, "Received turn EyeTrack (%d) msg from socket: %llu, client: %d. Eyetrack cur status: %d\n", option,
           IdText(s.socket), s.statedType, IsEyeTrackRunning());
  const RequestPosts posts = Posts();
  if (option == 0) {
    // Both members are read whatever CONFIG says, so a malformed delay drops the
    // message before anything changes.
    const uint32_t config = s.reader.UInt(NQS_KEY_CONFIG);
    const uint32_t asked = CappedDelay(s.reader);
    if (posts.xyzBackup) posts.xyzBackup();
    else PostXyzBackup();
    // With CONFIG 1 and a delay of 30000 the result is the cap, 20000; with any other CONFIG the
    // same message gives 2000.
    const uint32_t delay = config == 1 ? asked : TURN_OFF_DEFAULT_DELAY_MS;
    MoveDeadlineLater(&g_RuntimeState.moduleCloseDeadline, GetUtcTimeMs() + delay);
  }
  {
    // The request is stored after the deadline and before the wake-up, so the woken main loop
    // finds both in place.
    Guard lock(g_csClients);
    ClientManage::SetEyeTrackRequest(s.socket, s.registeredType, option == 0 ? 0 : 1);
  }
  SetStateEvent(g_WakeupMainLoop);
  reply[NQS_KEY_ACTION_STATUS] = 0;
  SendJsonToClient(reply, s.socket, true);
  if (posts.tick) posts.tick();
  else HWIFC_Tick();
}

void OnTurn3DFilm(const ClientRequest& s) {
  Json::Value reply = NqsNewMessage(NQS_MSG_TURN_3DFILM_ACK, s.statedType);
  const int32_t option = s.reader.Int(NQS_KEY_ON_OFF_OPTION);
  reply[NQS_KEY_ON_OFF_OPTION] = option;
  LogPrint(2, "Received turn 3DFilm(%d) msg from socket: %llu, client: %d. 3DFilm cur status:%d\n", option,
           IdText(s.socket), s.statedType, Get3DFilmState());
  if (option == 0) {
    const uint32_t config = s.reader.UInt(NQS_KEY_CONFIG);
    // The cap comes before the sum: 60000 asked with CONFIG 1 gives a deadline 20 seconds from
    // now.
    const uint32_t delay = CappedDelay(s.reader);
    // Unlike the eye tracking, no default delay: only an explicit one moves the deadline.
    if (config == 1) MoveDeadlineLater(&g_RuntimeState.filmCloseDeadline, GetUtcTimeMs() + delay);
  }
  {
    Guard lock(g_csClients);
    ClientManage::SetFilmRequest(s.socket, s.registeredType, option == 0 ? 0 : 1);
  }
  SetStateEvent(g_WakeupMainLoop);
  reply[NQS_KEY_ACTION_STATUS] = 0;
  SendJsonToClient(reply, s.socket, true);
}

// Fills the shared record, works out hwMode from the option bits, lets the automatic switching see
// the result and then posts the switch.
void OnSet3DMode(const ClientRequest& s) {
  const auto member = [&s](const char* key) { return static_cast<int32_t>(s.reader.UInt(key)); };
  // Read everything first: a malformed member drops the message before the record changes.
  const int32_t option = member(NQS_KEY_OPTION);
  const int32_t y6Enable = member(NQS_KEY_Y6ENABLE);
  const int32_t mode = member(NQS_KEY_MODE);
  const int32_t focusDepth = member(NQS_KEY_FOCUS_DEPTH);
  const int32_t is2D = member(NQS_KEY_IS2D);
  const int32_t bypass = member(NQS_KEY_BYPASSFILMSWITCH);
  const RequestPosts posts = Posts();

  // Held until the switch has been posted, so requests reach it in the order in which they filled
  // the record. ElacOnSetMode takes g_elacLock inside this hold; taking the two in the opposite
  // order elsewhere could deadlock, and so would a post that calls back into this handler.
  std::lock_guard<std::mutex> serial(g_SwitchModeLock);
  SwitchModeRecord& rec = g_SwitchModeRequest;
  rec.replySocket = static_cast<int32_t>(ConnIdValue(s.socket));
  rec.clientType = s.statedType;
  rec.option = option;
  rec.y6Enable = y6Enable;
  rec.mode = mode;
  rec.focusDepth = focusDepth;
  rec.is2D = is2D;
  rec.bypassFilmSwitch = bypass;
  // Bit 1 of option makes mode count, and bit 3 makes is2D count as well. Option 2 with mode 3
  // gives hwMode 3 whatever is2D says; option 10 with is2D 1 gives 4 whatever mode says; option 8
  // alone leaves hwMode as it was.
  if ((option & 2) != 0) {
    const int32_t effective2D = (option & 8) != 0 ? is2D : 0;
    if (effective2D != 0) {
      rec.hwMode = 4;
    } else {
      switch (mode) {
        case 1:
          rec.hwMode = 1;
          if (posts.xyzReload) posts.xyzReload();
          else PostXyzReload();
          break;
        case 0: rec.hwMode = 0; break;
        case 2: rec.hwMode = 2; break;
        case 3: rec.hwMode = 3; break;
        default: break;  // keeps the previous request's mode
      }
    }
  }
  // Gets the registered type, not the one stated in the message, and runs before the switch is
  // posted, so the automatic switching is armed or disarmed by then.
  ElacOnSetMode(&rec, s.registeredType);
  // The post receives a pointer to this local copy, valid only until the handler returns.
  const SwitchModeRecord copy = rec;
  if (posts.switchMode) posts.switchMode(&copy);
  else HWIFC_SwitchMode(&copy);
}

void OnRestartService(const ClientRequest& s) {
  const uint32_t word = s.reader.UInt(NQS_KEY_RESTART_WORD);
  if (s.registeredType != CLIENT_TYPE_TRAY) return;
  // Test and write stay in one hold, so a system stop set by another holder of this lock cannot
  // slip in between and be overwritten.
  Guard lock(g_csRuntime);
  // A system stop already under way is never cancelled or turned into a user stop.
  if (g_RuntimeState.restartWord != RESTART_WORD_STOP_SYSTEM) g_RuntimeState.restartWord = word;
}

void OnSetBroadcastMode(const ClientRequest& s) {
  if (s.registeredType != CLIENT_TYPE_TRAY) return;
  // All three members are read before the first global changes, so a malformed one leaves the old
  // settings whole.
  const uint32_t mode = s.reader.UInt(NQS_KEY_BROADCAST_MODE);
  const uint32_t stat = s.reader.UInt(NQS_KEY_STATISTICS_EN);
  const uint32_t show = s.reader.UInt(NQS_KEY_3DSHOW_EN);
  {
    Guard lock(g_csBroadcast);
    g_BroadcastMode = mode;
    g_StatEnabled = static_cast<int>(stat);
  }
  Json::Value reply = NqsNewMessage(NQS_MSG_SET_BROADCAST_MODE_ACK, CLIENT_TYPE_TRAY);
  reply[NQS_KEY_BROADCAST_ACK] = mode;
  // ElacOnSetMode looks at this on the next mode request; changing it here neither arms nor
  // disarms the switching by itself.
  g_3DShowEnable = show;
  SendJsonToClient(reply, s.socket, true);
  LogPrint(2, "Received broadcast mode=%d, stat=%d, 3dshow= %d\n", static_cast<int>(mode), static_cast<int>(stat),
           static_cast<int>(show));
  RequestInternetCheck();
}

// A word from the tray goes on to the eye tracking module, one from the debug tool to both the
// tray and the module. The whole word is forwarded, not just the service's byte, and other senders
// are only logged.
void OnLogDebugSetting(const ClientRequest& s) {
  const uint32_t word = s.reader.UInt(NQS_KEY_LOG_DEBUG_SETTING);
  LogPrint(2, "Receive LV[0x%08X] from client[%d]!\n", word, s.statedType);
  if (s.registeredType == CLIENT_TYPE_TRAY) {
    ApplyServiceLogByte(word);
    Json::Value msg = NqsNewMessage(NQS_MSG_LOG_DEBUG_SETTING, CLIENT_TYPE_TRAY);
    msg[NQS_KEY_LOG_DEBUG_SETTING] = word;
    ForwardTo(CLIENT_TYPE_EYETRACK_MODULE, msg);
  } else if (s.registeredType == CLIENT_TYPE_DEBUG_TOOL) {
    ApplyServiceLogByte(word);
    Json::Value msg = NqsNewMessage(NQS_MSG_LOG_DEBUG_SETTING, CLIENT_TYPE_DEBUG_TOOL);
    msg[NQS_KEY_LOG_DEBUG_SETTING] = word;
    ForwardTo(CLIENT_TYPE_TRAY, msg);
    ForwardTo(CLIENT_TYPE_EYETRACK_MODULE, msg);
  }
}

void OnStatAction(const ClientRequest& s) {
  const std::string action = s.reader.Text(NQS_KEY_ACTION);
  // TIME and DATE are read for their check alone; their text is discarded.
  s.reader.Text(NQS_KEY_TIME);
  const std::string value = s.reader.Text(NQS_KEY_VALUE);
  s.reader.Text(NQS_KEY_DATE);
  // Stamped with the service's own date and time.
  AddStatAction(action, value);
}

void OnCameraStatus(const ClientRequest& s) {
  if (s.registeredType != CLIENT_TYPE_EYETRACK_MODULE) return;
  const uint32_t status = s.reader.UInt(NQS_KEY_CURRENT_CAMERA_STATUS);
  Guard lock(g_csRuntime);
  // Keeps just the latest status: a newer one replaces a notice that has not been picked up yet.
  g_RuntimeState.cameraNotice = status;
}
