/*
 * Checks which clients the service's notices reach and what the messages hold: status changes,
 * eye-tracking notices and the answer to a module selection. A test registers recording
 * connections with AddPeer, adjusts their table slots through Set, calls the notifier and picks
 * the received messages out with Of. The client table and the status words are shared by the whole
 * process, so the fixtures reset them around the tests. NotifyStatusChange compares the words with
 * a copy from its last pass and returns 0 when it had something to tell and 1 when nothing
 * differed, which makes the order of calls in a test matter.
 */
#include "core/notices.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/protocol.h"
#include "core/client_table.h"
#include "core/state_store.h"
#include "road_test_util.h"

namespace {

using roadtest::AddPeer;
using roadtest::Peer;
using Guard = std::lock_guard<CritSec>;

class Notices : public ::testing::Test {
 protected:
  // The table is emptied before and after a test, so no client left by another test can receive or
  // take a notice meant for this one.
  void SetUp() override {
    Guard lock(g_csClients);
    ClientManage::ClearAll();
  }
  void TearDown() override {
    Guard lock(g_csClients);
    ClientManage::ClearAll();
  }
  // Writes straight into the slot whose socket equals id. An unknown id changes nothing and raises
  // no failure, so pass the id AddPeer returned.
  static void Set(ConnId id, int eyeTrackRequest, uint32_t control) {
    Guard lock(g_csClients);
    for (ClientInfo& c : g_ClientInfoArray) {
      if (c.socket != id) continue;
      c.eyeTrackRequest = eyeTrackRequest;
      c.clientControl = control;
    }
  }
  // Works on the copy that Received returns and keeps the order of arrival. Messages with other
  // numbers are left out, so tests that expect complete silence look at Received itself.
  static std::vector<Json::Value> Of(const Peer& p, int serverMsg) {
    std::vector<Json::Value> out;
    for (const Json::Value& m : p.conn->Received()) {
      if (m[NQS_KEY_SERVER_MSG].asInt() == serverMsg) out.push_back(m);
    }
    return out;
  }
};

// Starts from the words a service start leaves: STATUS_0 and STATUS_1 set, the
// last-notice copy zero.
class StatusNotice : public Notices {
 protected:
  void SetUp() override {
    Notices::SetUp();
    ResetStatusWords();
  }
};

TEST_F(StatusNotice, FirstPassReachesIdentifiedClientsThatDidNotOptOut) {
  const Peer app = AddPeer(1);
  const Peer module = AddPeer(CLIENT_TYPE_MODULE);
  const Peer keep = AddPeer(8);
  const Peer unidentified = AddPeer(-1);
  const Peer optedOut = AddPeer(3);
  // This client has a valid type, so the control bit alone accounts for its silence.
  Set(optedOut.id, 0, NQS_CONTROL_NO_STATUS_NOTICE);
  // Taken before the pass, because the messages must carry the words as they stood when it began.
  const StatusWords before = GetStatusWords();

  EXPECT_EQ(NotifyStatusChange(), 0);

  for (const Peer* p : {&app, &module, &keep}) {
    const std::vector<Json::Value> got = Of(*p, NQS_MSG_STATUS_CHANGED);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0][NQS_KEY_STATUS_0].asUInt(), before.word[SW_STATUS_0]);
    EXPECT_EQ(got[0][NQS_KEY_STATUS_1].asUInt(), before.word[SW_STATUS_1]);
    EXPECT_EQ(got[0][NQS_KEY_STATUS_CHANGE_FLAGS].asUInt(), 0u);
    EXPECT_EQ(got[0][NQS_KEY_PLUGIN_DEVICE_STATUS].asUInt(), 0u);
  }
  EXPECT_EQ(Of(app, NQS_MSG_STATUS_CHANGED)[0][NQS_KEY_CLIENT_TYPE].asInt(), 1);
  EXPECT_EQ(Of(keep, NQS_MSG_STATUS_CHANGED)[0][NQS_KEY_CLIENT_TYPE].asInt(), 8);
  EXPECT_TRUE(unidentified.conn->Received().empty());
  EXPECT_TRUE(optedOut.conn->Received().empty());

  // Nothing changed since: no second pass.
  EXPECT_EQ(NotifyStatusChange(), 1);
  EXPECT_EQ(Of(app, NQS_MSG_STATUS_CHANGED).size(), 1u);
}

TEST_F(StatusNotice, StateWordChangeGoesOutOnceAndStays) {
  // This pass uses up the difference that ResetStatusWords leaves. The client joins afterwards, so
  // the one message it receives can come from nothing but the film change.
  ASSERT_EQ(NotifyStatusChange(), 0);
  const Peer app = AddPeer(1);
  SetFilmStatus(5);
  EXPECT_EQ(NotifyStatusChange(), 0);
  EXPECT_EQ(NotifyStatusChange(), 1);
  const std::vector<Json::Value> got = Of(app, NQS_MSG_STATUS_CHANGED);
  ASSERT_EQ(got.size(), 1u);
  // The film status occupies bits 24 to 27 of STATUS_0, so shifting by 24 and masking with 0xF
  // gives back the 5.
  EXPECT_EQ((got[0][NQS_KEY_STATUS_0].asUInt() >> 24) & 0xFu, 5u);
  // A state word is not one-shot.
  EXPECT_EQ((GetStatusWords().word[SW_STATUS_0] >> 24) & 0xFu, 5u);
}

TEST_F(StatusNotice, OneShotWordsAreClearedOnceCarried) {
  // Brings the copy level with the words first, so the next pass is caused by the two one-shot
  // words alone.
  ASSERT_EQ(NotifyStatusChange(), 0);
  const Peer app = AddPeer(1);
  {
    Guard lock(g_csStatusWords);
    g_StatusWords.word[SW_STATUS_CHANGE_FLAGS] |= 4u;
  }
  SetPluginDeviceStatus(1, 2);  // bits 2-3

  EXPECT_EQ(NotifyStatusChange(), 0);
  std::vector<Json::Value> got = Of(app, NQS_MSG_STATUS_CHANGED);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][NQS_KEY_STATUS_CHANGE_FLAGS].asUInt(), 4u);
  // The 2 lies in bits 2-3 of the word, hence 2 << 2 = 8.
  EXPECT_EQ(got[0][NQS_KEY_PLUGIN_DEVICE_STATUS].asUInt(), 8u);
  const StatusWords after = GetStatusWords();
  EXPECT_EQ(after.word[SW_STATUS_CHANGE_FLAGS], 0u);
  EXPECT_EQ(after.word[SW_PLUGIN_DEVICE_STATUS], 0u);

  // Cleared words equal the copy's zeros: nothing more to tell.
  EXPECT_EQ(NotifyStatusChange(), 1);
  EXPECT_EQ(Of(app, NQS_MSG_STATUS_CHANGED).size(), 1u);
}

TEST_F(StatusNotice, NoClientsStillTakesTheCopy) {
  // The first call records the words as told although nobody received them. If it did not, the
  // second would find the same difference and return 0 again.
  EXPECT_EQ(NotifyStatusChange(), 0);
  EXPECT_EQ(NotifyStatusChange(), 1);
}

TEST_F(Notices, EyeTrackNoticeGoesToEveryRequesterIdentifiedOrNot) {
  const Peer requester = AddPeer(1);
  const Peer unidentified = AddPeer(-1);
  const Peer optedOut = AddPeer(3);
  const Peer notAsking = AddPeer(2);
  Set(requester.id, 1, 0);
  Set(unidentified.id, 1, 0);
  // Both opt-out bits are set to show that neither holds back this notice; the client's own
  // request decides.
  Set(optedOut.id, 1, NQS_CONTROL_NO_STATUS_NOTICE | NQS_CONTROL_NO_WEAVE_BROADCAST);

  EXPECT_EQ(NotifyEyeTrackStatus(NQS_NOTICE_MODULE_STARTED), 0);

  // A client that never identified itself is addressed with CLIENT_TYPE_FREE, since it has no type
  // of its own to put in the message.
  const struct {
    const Peer* peer;
    int type;
  } expected[] = {{&requester, 1}, {&unidentified, CLIENT_TYPE_FREE}, {&optedOut, 3}};
  for (const auto& e : expected) {
    const std::vector<Json::Value> got = Of(*e.peer, NQS_MSG_EYETRACK_NOTICE);
    ASSERT_EQ(got.size(), 1u) << e.type;
    EXPECT_EQ(got[0][NQS_KEY_CLIENT_TYPE].asInt(), e.type);
    // The literal pins the number sent to clients, so a renumbered constant fails here.
    EXPECT_EQ(got[0][NQS_KEY_NOTICE_NO].asUInt(), 0x20002u);
  }
  EXPECT_TRUE(notAsking.conn->Received().empty());
}

TEST_F(Notices, EyeTrackNoticeNeedsARequestOfExactlyOne) {
  const Peer other = AddPeer(1);
  // 2 is non-zero, so a plain truth test on the field would wrongly include this client. The
  // return value is 0 even when nobody is notified.
  Set(other.id, 2, 0);
  EXPECT_EQ(NotifyEyeTrackStatus(NQS_NOTICE_TIMEOUT), 0);
  EXPECT_TRUE(other.conn->Received().empty());
}

TEST_F(Notices, SelectDoneGoesToTheFirstTrayOnly) {
  const Peer app = AddPeer(1);
  EXPECT_EQ(SendEyeTrackSelectDone(), 0);  // no tray: nothing
  EXPECT_TRUE(app.conn->Received().empty());

  const Peer tray = AddPeer(CLIENT_TYPE_TRAY);
  const Peer secondTray = AddPeer(CLIENT_TYPE_TRAY);
  // The return value is the same with and without a tray, so only the recorded messages show who
  // was told. The second tray stays silent because the search ends at the first match.
  EXPECT_EQ(SendEyeTrackSelectDone(), 0);
  const std::vector<Json::Value> got = Of(tray, NQS_MSG_SELECT_EYETRACK_MODULE_ACK);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][NQS_KEY_CLIENT_TYPE].asInt(), CLIENT_TYPE_TRAY);
  EXPECT_EQ(got[0][NQS_KEY_STATUS].asInt(), 1);
  EXPECT_TRUE(secondTray.conn->Received().empty());
  EXPECT_TRUE(app.conn->Received().empty());
}

}  // namespace
