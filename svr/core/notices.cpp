/*
 * Builds notices and sends them to clients picked from the client table. The connection id and
 * type are copied under g_csClients and the send follows after the lock is released, so a slow
 * client does not block the table. NotifyStatusChange works on one snapshot of the status words
 * from comparison to bookkeeping, so every client in a pass gets the same values.
 */
#include "core/notices.h"

#include <json/json.h>

#include <mutex>

#include "common/log.h"
#include "common/protocol.h"
#include "core/client_table.h"
#include "core/state_store.h"
#include "core/tcp_server.h"

namespace {

using Guard = std::lock_guard<CritSec>;

constexpr int STATUS_NOTICE_OPT_OUT_BIT = 1;

}  // namespace

int NotifyEyeTrackStatus(uint32_t code) {
  for (int slot = 0; slot < CLIENT_SLOTS; ++slot) {
    ConnId socket = NO_CONN;
    int type = CLIENT_TYPE_FREE;
    {
      // Locked anew for each slot, so the table may change between slots during a pass.
      Guard lock(g_csClients);
      if (ClientManage::GetEyeTrackClientAt(slot, &socket, &type) != 0) continue;
    }
    Json::Value msg = NqsNewMessage(NQS_MSG_EYETRACK_NOTICE, type);
    msg[NQS_KEY_NOTICE_NO] = code;
    SendJsonToClient(msg, socket, false);
    LogDebugPrint("EyeTrack Status: %#8x.\n", code);
  }
  return 0;
}

int SendEyeTrackSelectDone() {
  ConnId tray = NO_CONN;
  {
    Guard lock(g_csClients);
    // Having no tray is not an error: nothing is sent and the result is still 0.
    if (ClientManage::FindClientByType(CLIENT_TYPE_TRAY, &tray, 0, nullptr) != 0) return 0;
  }
  Json::Value msg = NqsNewMessage(NQS_MSG_SELECT_EYETRACK_MODULE_ACK, CLIENT_TYPE_TRAY);
  msg[NQS_KEY_STATUS] = 1;
  SendJsonToClient(msg, tray, false);
  return 0;
}

int NotifyStatusChange() {
  const StatusWords copy = GetStatusWords();
  bool changed = false;
  for (int i = 0; i < 5; ++i) changed = changed || copy.word[SW_RESERVED + i] != copy.word[SW_SENT_COPY + i];
  if (!changed) return 1;

  for (int slot = 0; slot < CLIENT_SLOTS; ++slot) {
    ConnId socket = NO_CONN;
    int type = CLIENT_TYPE_FREE;
    {
      Guard lock(g_csClients);
      // 1: identified, and bit 1 is not the opt-out value 1.
      if (ClientManage::TestClientControlBit(slot, STATUS_NOTICE_OPT_OUT_BIT, 1, &socket, &type) != 1) continue;
    }
    Json::Value msg = NqsNewMessage(NQS_MSG_STATUS_CHANGED, type);
    msg[NQS_KEY_STATUS_0] = copy.word[SW_STATUS_0];
    msg[NQS_KEY_STATUS_1] = copy.word[SW_STATUS_1];
    msg[NQS_KEY_STATUS_CHANGE_FLAGS] = copy.word[SW_STATUS_CHANGE_FLAGS];
    msg[NQS_KEY_PLUGIN_DEVICE_STATUS] = copy.word[SW_PLUGIN_DEVICE_STATUS];
    SendJsonToClient(msg, socket, true);
  }

  {
    Guard lock(g_csStatusWords);
    // Stores the snapshot, not the current words, so a change made while sending still differs and
    // goes out on the next pass.
    for (int i = 0; i < 5; ++i) g_StatusWords.word[SW_SENT_COPY + i] = copy.word[SW_RESERVED + i];
    // The one-shot words count as sent: the copy keeps them as 0.
    g_StatusWords.word[SW_SENT_COPY + (SW_STATUS_CHANGE_FLAGS - SW_RESERVED)] = 0;
    g_StatusWords.word[SW_SENT_COPY + (SW_PLUGIN_DEVICE_STATUS - SW_RESERVED)] = 0;
    // Clears only the bits that were in the snapshot. If it held 0x1 and 0x4 was raised while
    // sending, 0x5 & ~0x1 leaves 0x4 for the next pass.
    g_StatusWords.word[SW_STATUS_CHANGE_FLAGS] &= ~copy.word[SW_STATUS_CHANGE_FLAGS];
    g_StatusWords.word[SW_PLUGIN_DEVICE_STATUS] &= ~copy.word[SW_PLUGIN_DEVICE_STATUS];
  }
  return 0;
}
