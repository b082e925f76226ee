/*
 * Tests the control that switches the 3D film on and off to follow the client requests. Each turn
 * runs Control3DFilm and then the status notice, and the tests check the film state, the status
 * word, the messages to the display peer and the notices to the clients. In simple mode a switch
 * succeeds or fails within its turn. In acknowledged mode the control sends the message, waits
 * over later turns for the peer's confirmation and gives up after a time limit. Both modes share
 * the requests, the close deadline and the clock of the fixture.
 */
#include <gtest/gtest.h>

#include "families_test_util.h"

namespace {

using roadtest::AddPeer;
using roadtest::Peer;

// Film statuses of the 83 notices a client received, in order.
std::vector<uint32_t> NoticedFilm(const Peer& p) {
  std::vector<uint32_t> out;
  for (const Json::Value& m : p.conn->Received()) {
    // Other messages are skipped, so the list shows only the film status carried by each status
    // notice, including the passing ones.
    if (m[NQS_KEY_SERVER_MSG].asInt() == NQS_MSG_STATUS_CHANGED)
      out.push_back((m[NQS_KEY_STATUS_0].asUInt() >> 24) & 0xFu);
  }
  return out;
}

// Simple mode on the Belcor27 family: its film message fails without a
// display peer and works with one, so both outcomes are at hand.
class FilmSimple : public FamiliesTest {
 protected:
  void SetUp() override {
    FamiliesTest::SetUp();
    Platform(2);
    // Zero selects simple mode, where the result of sending the film message decides the outcome
    // at once.
    g_FilmAckModeInUse = 0;
    NotifyStatusChange();  // the start-up notice is out of the way
  }
  void Turn() {
    Control3DFilm();
    NotifyStatusChange();  // as the main loop does at the end of its turn
  }
  // An absolute time on the fixture's clock. It stays set until changed, so once it has passed, a
  // later withdrawal closes the film at once.
  static void Deadline(uint64_t at) {
    Guard lock(g_csRuntime);
    g_RuntimeState.filmCloseDeadline = at;
  }
  size_t PeerFilm(const Peer& peer, int mode) {
    size_t n = 0;
    for (const Json::Value& m : Of(peer, NQS_MSG_PEER_3DFILM)) n += m[NQS_KEY_MODE].asInt() == mode ? 1 : 0;
    return n;
  }
};

// One turn yields two notices, 1 while opening and 5 when open, so the control reports the passing
// status itself before the notice at the end of the turn.
TEST_F(FilmSimple, OpensWhenWantedAndReportsOneThenFive) {
  const Peer peer = AddPeer(CLIENT_TYPE_DISPLAY_PEER);
  const Peer app = AddPeer(CLIENT_TYPE_APP1);
  WantFilm(app, 1);
  Turn();
  EXPECT_EQ(Get3DFilmState(), 1);
  EXPECT_EQ(FilmStatus(), FILM_STATUS_OPENED);
  EXPECT_EQ(NoticedFilm(app), (std::vector<uint32_t>{1, 5}));
  EXPECT_EQ(PeerFilm(peer, PEER_FILM_OPEN), 1u);
  Turn();  // still wanted, already on: nothing
  EXPECT_EQ(PeerFilm(peer, PEER_FILM_OPEN), 1u);
  EXPECT_EQ(NoticedFilm(app).size(), 2u);
}

// A request from a module client is kept in the table but does not count as a wish for the film.
TEST_F(FilmSimple, ModuleRequestAloneDoesNotOpen) {
  const Peer peer = AddPeer(CLIENT_TYPE_DISPLAY_PEER);
  const Peer module = AddPeer(CLIENT_TYPE_MODULE);
  WantFilm(module, 1, CLIENT_TYPE_MODULE);
  Turn();
  EXPECT_EQ(Get3DFilmState(), 0);
  EXPECT_EQ(PeerFilm(peer, PEER_FILM_OPEN), 0u);
}

// The requests of all clients are withdrawn, not just one, since a remaining request would make
// every later turn try again.
TEST_F(FilmSimple, FailedOpenClearsEveryRequest) {
  const Peer app = AddPeer(CLIENT_TYPE_APP1);
  const Peer other = AddPeer(CLIENT_TYPE_APP2);
  WantFilm(app, 1);
  WantFilm(other, 1, CLIENT_TYPE_APP2);
  Turn();  // no display peer: the open fails
  EXPECT_EQ(Get3DFilmState(), 0);
  EXPECT_EQ(FilmStatus(), FILM_STATUS_OPEN_FAILED);
  EXPECT_EQ(FilmRequestOf(app), 0);
  EXPECT_EQ(FilmRequestOf(other), 0);
  EXPECT_EQ(NoticedFilm(app), (std::vector<uint32_t>{1, 7}));
  Turn();  // nobody asks any more: no new attempt
  EXPECT_EQ(CountLog("PF_Belcor27::Open3DFilm()"), 1);
}

TEST_F(FilmSimple, PutOffDelayKeepsTheFilmOnUntilTheDeadline) {
  const Peer peer = AddPeer(CLIENT_TYPE_DISPLAY_PEER);
  const Peer app = AddPeer(CLIENT_TYPE_APP1);
  WantFilm(app, 1);
  Turn();
  WantFilm(app, 0);
  Deadline(now + 3000);
  // One millisecond short of the deadline the film must still be on.
  now += 2999;
  Turn();
  EXPECT_EQ(Get3DFilmState(), 1);
  // Asked again before the deadline: stays on with no switch at all.
  WantFilm(app, 1);
  // This is well past the old deadline, but the renewed request alone keeps the film on.
  now += 5000;
  Turn();
  EXPECT_EQ(Get3DFilmState(), 1);
  EXPECT_EQ(PeerFilm(peer, PEER_FILM_OPEN), 1u);
  EXPECT_EQ(PeerFilm(peer, PEER_FILM_CLOSE), 0u);

  WantFilm(app, 0);
  Turn();  // the deadline has passed
  EXPECT_EQ(Get3DFilmState(), 0);
  EXPECT_EQ(FilmStatus(), FILM_STATUS_CLOSED);
  EXPECT_EQ(PeerFilm(peer, PEER_FILM_CLOSE), 1u);
  // The put-off and the renewed request left no trace: the client saw one opening and one closing.
  EXPECT_EQ(NoticedFilm(app), (std::vector<uint32_t>{1, 5, 2, 6}));
}

TEST_F(FilmSimple, FailedCloseIsRetriedEveryTurn) {
  const Peer app = AddPeer(CLIENT_TYPE_APP1);
  // Forces the film on with no request behind it, so each turn wants to close it and fails for
  // lack of a display peer.
  Set3DFilmState(1);  // on, and no display peer to close it
  Turn();
  EXPECT_EQ(FilmStatus(), FILM_STATUS_CLOSE_FAILED);
  EXPECT_EQ(Get3DFilmState(), 1);
  Turn();
  // A failed close leaves the film state at 1, which is what brings the next attempt; here two
  // turns made two. Once a peer is present, the third succeeds.
  EXPECT_EQ(CountLog("PF_Belcor27::Close3DFilm()"), 2);
  const Peer peer = AddPeer(CLIENT_TYPE_DISPLAY_PEER);
  Turn();
  EXPECT_EQ(Get3DFilmState(), 0);
  EXPECT_EQ(FilmStatus(), FILM_STATUS_CLOSED);
  EXPECT_EQ(PeerFilm(peer, PEER_FILM_CLOSE), 1u);
}

// Acknowledged mode: the display peer confirms through the film acknowledgement.
class FilmAck : public FilmSimple {
 protected:
  void SetUp() override {
    // The base setup empties the client table, so the three peers can only be added after it.
    FilmSimple::SetUp();
    g_FilmAckModeInUse = 1;
    peer = AddPeer(CLIENT_TYPE_DISPLAY_PEER);
    app = AddPeer(CLIENT_TYPE_APP1);
    other = AddPeer(CLIENT_TYPE_APP2);
  }
  // Opening takes two turns here, one to send the message and one to take the confirmation. The
  // ASSERT leaves only this helper, not the calling test.
  void Open() {
    WantFilm(app, 1);
    Turn();
    SetFilmAck(FILM_ACK_OPENED);
    Turn();
    ASSERT_EQ(Get3DFilmState(), 1);
  }
  Peer peer, app, other;
};

TEST_F(FilmAck, OpenWaitsForTheConfirmation) {
  WantFilm(app, 1);
  Turn();
  // The waiting state is 1 for an opening, 4 for a closing and 0 when nothing is pending.
  EXPECT_EQ(GetFilmAckState(), 1);
  EXPECT_EQ(FilmStatus(), FILM_STATUS_OPENING);
  EXPECT_EQ(PeerFilm(peer, PEER_FILM_OPEN), 1u);
  // The limit is inclusive: at exactly this time the control still waits, and one millisecond
  // later it times out.
  now += FILM_ACK_TIMEOUT_MS;
  Turn();  // none yet, not past the time
  EXPECT_EQ(Get3DFilmState(), 0);
  EXPECT_EQ(GetFilmAckState(), 1);

  SetFilmAck(FILM_ACK_OPENED);
  // Called without the closing notice of a turn, so the 5 checked below must have been sent by the
  // control itself.
  Control3DFilm();
  EXPECT_EQ(Get3DFilmState(), 1);
  EXPECT_EQ(FilmStatus(), FILM_STATUS_OPENED);
  EXPECT_EQ(GetRuntimeState().filmAck, 0u) << "taken and cleared";
  // The confirming turn ends there: no look at the requests in the same turn.
  EXPECT_EQ(GetFilmAckState(), 0);
  EXPECT_EQ(NoticedFilm(app), (std::vector<uint32_t>{1, 5}));
  Turn();
  EXPECT_EQ(PeerFilm(peer, PEER_FILM_OPEN), 1u);
}

TEST_F(FilmAck, OpenTimeOutGivesNineAndClearsRequests) {
  WantFilm(app, 1);
  WantFilm(other, 1, CLIENT_TYPE_APP2);
  Turn();
  now += FILM_ACK_TIMEOUT_MS + 1;
  Turn();
  EXPECT_EQ(FilmStatus(), FILM_STATUS_OPEN_TIMEOUT);
  EXPECT_EQ(Get3DFilmState(), 0);
  EXPECT_EQ(FilmRequestOf(app), 0);
  EXPECT_EQ(FilmRequestOf(other), 0);
  EXPECT_EQ(GetFilmAckState(), 0);
  EXPECT_EQ(CountLog("The ack of opening 3D film is timeout. "), 1);
  // A timeout has its own status 9, apart from the 7 of a reported failure, but withdraws the
  // requests in the same way.
  EXPECT_EQ(NoticedFilm(app), (std::vector<uint32_t>{1, 9}));
}

// The confirmation is looked at before the clock, so one that is already there wins even 5000 ms
// past the limit.
TEST_F(FilmAck, LateConfirmationPresentWhenLookedAtCounts) {
  WantFilm(app, 1);
  Turn();
  now += FILM_ACK_TIMEOUT_MS + 5000;
  SetFilmAck(FILM_ACK_OPENED);
  Turn();
  EXPECT_EQ(Get3DFilmState(), 1);
  EXPECT_EQ(FilmStatus(), FILM_STATUS_OPENED);
}

// A closing confirmation during an opening is cleared but does not end the wait, so the right one
// can still follow.
TEST_F(FilmAck, ConfirmationThatDoesNotFitIsDropped) {
  WantFilm(app, 1);
  Turn();
  SetFilmAck(FILM_ACK_CLOSED);
  Turn();
  EXPECT_EQ(GetFilmAckState(), 1);
  EXPECT_EQ(GetRuntimeState().filmAck, 0u);
  SetFilmAck(FILM_ACK_OPENED);
  Turn();
  EXPECT_EQ(Get3DFilmState(), 1);
}

// FILM_ACK_FAILED names no direction and takes its meaning from the pending switch: it becomes an
// open failure in the first table and a close failure in the second.
TEST_F(FilmAck, FailedConfirmations) {
  const struct {
    uint32_t ack;
    uint32_t status;
  } opens[] = {{FILM_ACK_OPEN_FAILED, FILM_STATUS_OPEN_FAILED}, {FILM_ACK_FAILED, FILM_STATUS_OPEN_FAILED}};
  for (const auto& row : opens) {
    SCOPED_TRACE(row.ack);
    WantFilm(app, 1);
    Turn();
    SetFilmAck(row.ack);
    Turn();
    EXPECT_EQ(FilmStatus(), row.status);
    EXPECT_EQ(Get3DFilmState(), 0);
    EXPECT_EQ(FilmRequestOf(app), 0);
    // Nothing is pending after the failure, so the next row can begin a new opening.
    EXPECT_EQ(GetFilmAckState(), 0);
  }
  const struct {
    uint32_t ack;
    uint32_t status;
  } closes[] = {{FILM_ACK_CLOSE_FAILED, FILM_STATUS_CLOSE_FAILED}, {FILM_ACK_FAILED, FILM_STATUS_CLOSE_FAILED}};
  for (const auto& row : closes) {
    SCOPED_TRACE(row.ack);
    Set3DFilmState(1);
    WantFilm(other, 1, CLIENT_TYPE_APP2);
    WantFilm(app, 0);
    WantFilm(other, 0, CLIENT_TYPE_APP2);
    Turn();
    EXPECT_EQ(FilmStatus(), FILM_STATUS_CLOSING);
    SetFilmAck(row.ack);
    WantFilm(other, 1, CLIENT_TYPE_APP2);  // asked again meanwhile: withdrawn by the failure
    Turn();
    EXPECT_EQ(FilmStatus(), row.status);
    EXPECT_EQ(Get3DFilmState(), 1) << "the film stays on after a failed close";
    EXPECT_EQ(FilmRequestOf(other), 0);
  }
}

TEST_F(FilmAck, CloseAfterTheDeadlineAndItsTimeOut) {
  Open();
  WantFilm(app, 0);
  Deadline(now + 1000);
  Turn();
  EXPECT_EQ(PeerFilm(peer, PEER_FILM_CLOSE), 0u) << "put off";
  EXPECT_EQ(GetFilmAckState(), 0);
  // Reaching the deadline exactly is enough to start the close.
  now += 1000;
  Turn();
  EXPECT_EQ(PeerFilm(peer, PEER_FILM_CLOSE), 1u);
  EXPECT_EQ(GetFilmAckState(), 4);
  SetFilmAck(FILM_ACK_CLOSED);
  Turn();
  EXPECT_EQ(Get3DFilmState(), 0);
  EXPECT_EQ(FilmStatus(), FILM_STATUS_CLOSED);

  Open();
  WantFilm(app, 0);
  // The earlier deadline has already passed, so this second close is sent at once without a delay.
  Turn();
  now += FILM_ACK_TIMEOUT_MS + 1;
  Turn();
  EXPECT_EQ(FilmStatus(), FILM_STATUS_CLOSE_TIMEOUT);
  // Without a confirmation the film is still taken to be on, just as after a failed close.
  EXPECT_EQ(Get3DFilmState(), 1);
  EXPECT_EQ(CountLog("The ack of closing 3D film is timeout. "), 1);
}

// Without a display peer simple mode fails at once, while here the control still enters the wait
// and the missing confirmation shows only as a timeout.
TEST_F(FilmAck, MissingPeerEndsInTheTimeOut) {
  {
    Guard lock(g_csClients);
    ClientManage::DeleteClientInfo(peer.id);
  }
  WantFilm(app, 1);
  Turn();
  EXPECT_EQ(GetFilmAckState(), 1);
  now += FILM_ACK_TIMEOUT_MS + 1;
  Turn();
  EXPECT_EQ(FilmStatus(), FILM_STATUS_OPEN_TIMEOUT);
}

}  // namespace
