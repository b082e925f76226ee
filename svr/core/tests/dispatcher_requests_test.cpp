/*
 * Feeds client requests to DispatchClientMessage and checks what they leave behind: replies,
 * posted work and process-wide state. A test adds FakeConn objects to the client table, builds a
 * JSON message, dispatches it under the sender's ConnId and then reads the sent messages, the
 * recorded posts and the globals. Nothing waits in between, so dispatch has to finish its replies
 * and posts before it returns. Many cases turn on the difference between the type a connection is
 * registered with and the type a message states. The client table, runtime state and post
 * callbacks outlive a test, so the fixture resets them before and after; some other globals are
 * put back by the tests themselves.
 */
#include "core/dispatcher_requests.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/protocol.h"
#include "core/broadcast.h"
#include "core/dispatcher.h"
#include "core/dispatcher_cases.h"
#include "display/device/hwifc_types.h"
#include "core/state_store.h"
#include "core/statistics.h"
#include "core/tcp_server.h"

namespace fs = std::filesystem;

namespace {

using CM = std::lock_guard<CritSec>;

// Stands in for a client socket and keeps the raw bytes of each send. Close does nothing, so a
// test can still read the messages after the table has been cleared, as long as it holds its
// shared_ptr.
struct FakeConn : ServerConnection {
  void Close() override {}
  bool SendAll(const char* data, std::size_t len) override {
    // Sends may come from several dispatching threads, so the list is guarded here and in
    // Messages.
    std::lock_guard<std::mutex> lock(mu);
    sent.emplace_back(data, len);
    return true;
  }
  bool FindPeer(uint32_t*, fs::path*) const override { return false; }
  // The messages sent so far, parsed.
  std::vector<Json::Value> Messages() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<Json::Value> out;
    // A fresh deframer runs over the whole history on each call, so the result holds the messages
    // from the start again, not just the new ones. It is kept across the stored chunks, so a
    // message split over two sends is still put together.
    NqsDeframer d;
    for (const std::string& s : sent) {
      for (const Json::Value& m : d.Feed(s.data(), s.size()).messages) out.push_back(m);
    }
    return out;
  }
  std::mutex mu;
  std::vector<std::string> sent;
};

// Gives each test an empty client table, a cleared runtime state and recording callbacks in place
// of the real posts.
class RequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come first, because the next line dereferences the wakeup event.
    CreateStateEvents();
    // Starts unsignalled, so a later successful wait proves that the test's own request woke the
    // loop.
    g_WakeupMainLoop.load()->Reset();
    {
      CM lock(g_csClients);
      ClientManage::ClearAll();
    }
    // Puts the close deadlines back to 0, which the tests read as "no deadline set".
    ResetRuntimeState();
    // The record keeps the last hardware mode, which a set-mode request can fall back on, so a
    // value from another test must not remain.
    g_SwitchModeRequest = SwitchModeRecord{};
    RequestPosts posts;
    posts.xyzBackup = [this] { return Note("backup"); };
    posts.xyzReload = [this] { return Note("reload"); };
    posts.switchMode = [this](const SwitchModeRecord* r) {
      std::lock_guard<std::mutex> lock(mu);
      // Stores a copy, so later changes to the record behind the pointer cannot alter what the
      // test checks.
      switches.push_back(*r);
      events.push_back("switch");
      return 0;
    };
    posts.tick = [this] { return Note("tick"); };
    SetRequestPosts(posts);
  }
  void TearDown() override {
    // The callbacks captured this fixture object, which gtest destroys after the test, so they
    // must be replaced before it goes away.
    SetRequestPosts(RequestPosts{});
    g_WakeupMainLoop.load()->Reset();
    ResetRuntimeState();
    CM lock(g_csClients);
    ClientManage::ClearAll();
  }

  static void ClearClients() {
    CM lock(g_csClients);
    ClientManage::ClearAll();
  }

  // Appends to the same list as the switchMode callback, so events shows the order of the
  // different posts. Returns 0, as that callback does.
  int Note(const char* what) {
    std::lock_guard<std::mutex> lock(mu);
    events.emplace_back(what);
    return 0;
  }

  // Adds a connection and, unless the type is CLIENT_TYPE_UNKNOWN, registers it under that type.
  // With CLIENT_TYPE_UNKNOWN the connection is in the table but has no registered type, which is
  // how the tests get an unregistered sender. Uses EXPECT because the ASSERT macros can only be
  // used in functions returning void.
  ConnId Add(int type, std::shared_ptr<FakeConn>* connOut = nullptr) {
    auto conn = std::make_shared<FakeConn>();
    const ConnId id = NewConnId();
    CM lock(g_csClients);
    EXPECT_EQ(ClientManage::AddClientInfo(id, conn), 0);
    if (type != CLIENT_TYPE_UNKNOWN) {
      EXPECT_EQ(ClientManage::SetClientType(id, type), 0);
    }
    if (connOut) *connOut = conn;
    return id;
  }

  static Json::Value Msg(int number, int type) { return NqsNewMessage(number, type); }

  // Builds a turn-off request that states CLIENT_TYPE_APP1; a caller that needs another stated
  // type overwrites the member.
  static Json::Value TurnOff(int number, uint32_t config, uint32_t delay) {
    Json::Value m = Msg(number, CLIENT_TYPE_APP1);
    m[NQS_KEY_ON_OFF_OPTION] = 0;
    m[NQS_KEY_CONFIG] = config;
    m[NQS_KEY_DELAY_TIME] = delay;
    return m;
  }

  // Returns -1 when the connection is not in the table, so a missing client cannot pass for one
  // whose request is 0.
  static int EyeTrackRequestOf(ConnId id) {
    CM lock(g_csClients);
    for (const ClientInfo& c : g_ClientInfoArray) {
      if (c.socket == id) return c.eyeTrackRequest;
    }
    return -1;
  }
  static int FilmRequestOf(ConnId id) {
    CM lock(g_csClients);
    for (const ClientInfo& c : g_ClientInfoArray) {
      if (c.socket == id) return c.filmRequest;
    }
    return -1;
  }

  std::mutex mu;
  std::vector<std::string> events;
  std::vector<SwitchModeRecord> switches;
};

// Turning on stores a plain 1 in the client's slot, while the reply echoes the option as it was
// sent: 3 gives a request of 1 and an answer of 3. No close deadline may be set.
TEST_F(RequestTest, EyeTrackOnRepliesSetsTheRequestWakesTheLoopAndTicks) {
  std::shared_ptr<FakeConn> conn;
  const ConnId id = Add(CLIENT_TYPE_APP1, &conn);
  Json::Value m = Msg(NQS_MSG_TURN_EYETRACK, CLIENT_TYPE_APP1);
  m[NQS_KEY_ON_OFF_OPTION] = 3;  // any non-zero is on
  DispatchClientMessage(m, id);
  EXPECT_EQ(EyeTrackRequestOf(id), 1);
  EXPECT_TRUE(IsEyeTrackWanted());
  // A timeout of 0 only polls the event, so the signal must already be there when dispatch
  // returns.
  EXPECT_EQ(g_WakeupMainLoop.load()->Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(events, (std::vector<std::string>{"tick"}));  // no backup when turning on
  const auto sent = conn->Messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][NQS_KEY_SERVER_MSG].asInt(), NQS_MSG_TURN_EYETRACK_ACK);
  EXPECT_EQ(sent[0][NQS_KEY_CLIENT_TYPE].asInt(), CLIENT_TYPE_APP1);
  EXPECT_EQ(sent[0][NQS_KEY_ON_OFF_OPTION].asInt(), 3);
  EXPECT_EQ(sent[0][NQS_KEY_ACTION_STATUS].asInt(), 0);
  EXPECT_EQ(GetRuntimeState().moduleCloseDeadline, 0u);
}

// With config 1 the deadline is the requested delay capped at 20000 ms: 60000 gives 20000, 5000
// stays 5000. With config 0 or 2 the delay is not used; eye tracking then closes after 2000 ms and
// the film deadline is left alone.
TEST_F(RequestTest, TurnOffDeadlines) {
  struct Case {
    int number;
    uint32_t config;
    uint32_t delay;
    int64_t expected;  // ms ahead, -1: deadline untouched
  };
  const Case cases[] = {
      {NQS_MSG_TURN_EYETRACK, 1, 60000, 20000}, {NQS_MSG_TURN_EYETRACK, 1, 5000, 5000},
      {NQS_MSG_TURN_EYETRACK, 0, 60000, 2000},  {NQS_MSG_TURN_EYETRACK, 2, 9000, 2000},
      {NQS_MSG_TURN_3DFILM, 1, 60000, 20000},   {NQS_MSG_TURN_3DFILM, 1, 700, 700},
      {NQS_MSG_TURN_3DFILM, 0, 60000, -1},      {NQS_MSG_TURN_3DFILM, 2, 9000, -1},
  };
  for (const Case& k : cases) {
    // Needed in each round, because a deadline only moves later and one left from the 20000 ms
    // case would hide the shorter ones.
    ResetRuntimeState();
    ClearClients();
    events.clear();
    std::shared_ptr<FakeConn> conn;
    const ConnId id = Add(CLIENT_TYPE_APP2, &conn);
    {
      // Both requests start at 1, so the 0 checked below must come from the dispatched message.
      CM lock(g_csClients);
      ClientManage::SetEyeTrackRequest(id, CLIENT_TYPE_APP2, 1);
      ClientManage::SetFilmRequest(id, CLIENT_TYPE_APP2, 1);
    }
    Json::Value m = TurnOff(k.number, k.config, k.delay);
    m[NQS_KEY_CLIENT_TYPE] = CLIENT_TYPE_APP2;
    // The deadline is built from a clock reading taken somewhere inside the dispatch, so the two
    // readings bracket it. With before 1000, after 1003 and 20000 expected, it must lie from 21000
    // to 21003.
    const uint64_t before = GetUtcTimeMs();
    DispatchClientMessage(m, id);
    const uint64_t after = GetUtcTimeMs();
    const RuntimeState rt = GetRuntimeState();
    const bool eye = k.number == NQS_MSG_TURN_EYETRACK;
    const uint64_t deadline = eye ? rt.moduleCloseDeadline : rt.filmCloseDeadline;
    SCOPED_TRACE(std::to_string(k.number) + " config " + std::to_string(k.config));
    // Tested first because -1 is only a marker; added to an unsigned time it would give a
    // meaningless bound.
    if (k.expected < 0) {
      EXPECT_EQ(deadline, 0u);
    } else {
      EXPECT_GE(deadline, before + k.expected);
      EXPECT_LE(deadline, after + k.expected);
    }
    EXPECT_EQ(eye ? EyeTrackRequestOf(id) : FilmRequestOf(id), 0);
    // Backup and tick belong to the eye tracking only.
    EXPECT_EQ(events, eye ? (std::vector<std::string>{"backup", "tick"}) : std::vector<std::string>{});
    const auto sent = conn->Messages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][NQS_KEY_SERVER_MSG].asInt(), eye ? NQS_MSG_TURN_EYETRACK_ACK : NQS_MSG_TURN_3DFILM_ACK);
    EXPECT_EQ(sent[0][NQS_KEY_ON_OFF_OPTION].asInt(), 0);
  }
}

// A shorter turn-off from a second client must not bring the close forward. The first requests set
// both deadlines 15000 ms ahead; the later ones ask for 1000 ms or get the fixed 2000 ms, both
// earlier, so both deadlines must stay exactly the same.
TEST_F(RequestTest, CloseDeadlineOnlyMovesLater) {
  const ConnId a = Add(CLIENT_TYPE_APP1);
  const ConnId b = Add(CLIENT_TYPE_APP2);
  DispatchClientMessage(TurnOff(NQS_MSG_TURN_EYETRACK, 1, 15000), a);
  DispatchClientMessage(TurnOff(NQS_MSG_TURN_3DFILM, 1, 15000), a);
  const RuntimeState first = GetRuntimeState();
  DispatchClientMessage(TurnOff(NQS_MSG_TURN_EYETRACK, 1, 1000), b);
  DispatchClientMessage(TurnOff(NQS_MSG_TURN_EYETRACK, 0, 0), b);
  DispatchClientMessage(TurnOff(NQS_MSG_TURN_3DFILM, 1, 1000), b);
  const RuntimeState second = GetRuntimeState();
  EXPECT_EQ(second.moduleCloseDeadline, first.moduleCloseDeadline);
  EXPECT_EQ(second.filmCloseDeadline, first.filmCloseDeadline);
}

// A member of the wrong JSON type discards the whole request: no reply, no deadline and no mode
// switch, even though the other members are valid.
TEST_F(RequestTest, MalformedMemberDropsTheRequestWithoutReply) {
  std::shared_ptr<FakeConn> conn;
  const ConnId id = Add(CLIENT_TYPE_APP1, &conn);
  Json::Value m = TurnOff(NQS_MSG_TURN_EYETRACK, 1, 0);
  m[NQS_KEY_DELAY_TIME] = "soon";
  DispatchClientMessage(m, id);
  Json::Value mode = Msg(NQS_MSG_SET_3D_MODE, CLIENT_TYPE_APP1);
  mode[NQS_KEY_OPTION] = 2;
  // An array cannot be read as a mode number, while the option beside it would be acceptable on
  // its own.
  mode[NQS_KEY_MODE] = Json::Value(Json::arrayValue);
  DispatchClientMessage(mode, id);
  EXPECT_TRUE(conn->Messages().empty());
  EXPECT_EQ(GetRuntimeState().moduleCloseDeadline, 0u);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_TRUE(switches.empty());
}

// The table slot is chosen by the registered type, so a tray connection that states
// CLIENT_TYPE_APP2, or no type, still changes its own request.
TEST_F(RequestTest, TurnRequestsGoToTheSlotOfTheRegisteredType) {
  // The stated type may be another one, or missing; the slot is the sender's own.
  for (const int number : {NQS_MSG_TURN_EYETRACK, NQS_MSG_TURN_3DFILM}) {
    for (const bool stateIt : {true, false}) {
      ClearClients();
      std::shared_ptr<FakeConn> conn;
      const ConnId id = Add(CLIENT_TYPE_TRAY, &conn);
      Json::Value m(Json::objectValue);
      m[NQS_KEY_SERVER_MSG] = number;
      if (stateIt) m[NQS_KEY_CLIENT_TYPE] = CLIENT_TYPE_APP2;
      m[NQS_KEY_ON_OFF_OPTION] = 1;
      DispatchClientMessage(m, id);
      SCOPED_TRACE(std::to_string(number) + (stateIt ? " stated 2" : " unstated"));
      const bool eye = number == NQS_MSG_TURN_EYETRACK;
      EXPECT_EQ(eye ? EyeTrackRequestOf(id) : FilmRequestOf(id), 1);
      EXPECT_EQ(eye ? IsEyeTrackWanted() : IsFilmWanted(), true);
      const auto sent = conn->Messages();
      ASSERT_EQ(sent.size(), 1u);
      // The reply still echoes what the request stated.
      EXPECT_EQ(sent[0][NQS_KEY_CLIENT_TYPE].asInt(), stateIt ? CLIENT_TYPE_APP2 : 0);
    }
  }
}

// The messages state CLIENT_TYPE_TRAY, but the connection never got a type. Stating one is not
// enough to receive an answer.
TEST_F(RequestTest, RepliesGoOnlyToRegisteredConnections) {
  struct Case {
    int number;
    const char* key;
  };
  const Case cases[] = {{NQS_MSG_TURN_EYETRACK, NQS_KEY_ON_OFF_OPTION},
                        {NQS_MSG_TURN_3DFILM, NQS_KEY_ON_OFF_OPTION},
                        {NQS_MSG_SET_BROADCAST_MODE, NQS_KEY_BROADCAST_MODE}};
  for (const Case& k : cases) {
    ClearClients();
    std::shared_ptr<FakeConn> conn;
    const ConnId id = Add(CLIENT_TYPE_UNKNOWN, &conn);
    Json::Value m = Msg(k.number, CLIENT_TYPE_TRAY);
    m[k.key] = 1;
    DispatchClientMessage(m, id);
    EXPECT_TRUE(conn->Messages().empty()) << k.number;
  }
  // The broadcast mode is a process-wide value that the fixture does not reset, so it is set to 1
  // for the tests that follow.
  CM lock(g_csBroadcast);
  g_BroadcastMode = 1;
}

// Configs 0 and 2 do not use the delay for the deadline, yet a bad delay still drops the request.
// Nothing may be half applied: the eye tracking request stays 1, and neither backup nor tick is
// posted.
TEST_F(RequestTest, EyeTrackOffWithAMalformedDelayIsDroppedWhateverConfigSays) {
  for (const uint32_t config : {0u, 1u, 2u}) {
    ClearClients();
    ResetRuntimeState();
    events.clear();
    std::shared_ptr<FakeConn> conn;
    const ConnId id = Add(CLIENT_TYPE_APP1, &conn);
    {
      CM lock(g_csClients);
      ClientManage::SetEyeTrackRequest(id, CLIENT_TYPE_APP1, 1);
    }
    Json::Value m = TurnOff(NQS_MSG_TURN_EYETRACK, config, 0);
    m[NQS_KEY_DELAY_TIME] = -5;  // no uint
    DispatchClientMessage(m, id);
    SCOPED_TRACE(config);
    EXPECT_TRUE(conn->Messages().empty());
    EXPECT_EQ(EyeTrackRequestOf(id), 1);
    EXPECT_EQ(GetRuntimeState().moduleCloseDeadline, 0u);
    EXPECT_TRUE(events.empty());
  }
}

// Bit 1 of the option lets the request choose a new hardware mode, and bit 3 makes IS2D count.
// Option 10 (8 + 2) with IS2D 1 gives 4 whatever MODE is; option 2 ignores IS2D, so MODE 3 gives
// 3. MODE 1 as the result needs the reload, and it must be posted before the switch.
TEST_F(RequestTest, SetModeDerivesTheHardwareMode) {
  struct Case {
    int option, is2D, mode, previous, expected;
    bool reload;
  };
  const Case cases[] = {
      {10, 1, 1, 0, 4, false},  // 2D through bits 1 and 3, whatever MODE says
      {2, 1, 3, 0, 3, false},   // IS2D ignored without bit 3
      {2, 0, 1, 3, 1, true},    // 3D reloads the saved weaving values first
      {2, 0, 0, 3, 0, false},   {2, 0, 2, 3, 2, false},
      {2, 0, 7, 2, 2, false},   // unknown MODE keeps the previous mode
      {0, 1, 1, 3, 3, false},   // bit 1 clear: the previous mode with the new values
      {10, 0, 1, 3, 1, true},
  };
  const ConnId id = Add(CLIENT_TYPE_TRAY);
  for (const Case& k : cases) {
    // The previous mode is read from this global record, so each row seeds it. With option 0 and
    // previous 3 the result is 3, although MODE says 1.
    g_SwitchModeRequest.hwMode = k.previous;
    events.clear();
    switches.clear();
    Json::Value m = Msg(NQS_MSG_SET_3D_MODE, CLIENT_TYPE_APP3);
    m[NQS_KEY_OPTION] = k.option;
    m[NQS_KEY_IS2D] = k.is2D;
    m[NQS_KEY_MODE] = k.mode;
    m[NQS_KEY_FOCUS_DEPTH] = 40;
    m[NQS_KEY_Y6ENABLE] = 1;
    m[NQS_KEY_BYPASSFILMSWITCH] = 1;
    DispatchClientMessage(m, id);
    SCOPED_TRACE("option " + std::to_string(k.option) + " mode " + std::to_string(k.mode));
    ASSERT_EQ(switches.size(), 1u);
    const SwitchModeRecord& r = switches[0];
    EXPECT_EQ(r.hwMode, k.expected);
    // Unlike the turn requests, which use the registered type for their slot, the record carries
    // the stated type; the sender here is registered as the tray.
    EXPECT_EQ(r.clientType, CLIENT_TYPE_APP3);  // the stated type comes back in the 86
    EXPECT_EQ(r.replySocket, static_cast<int32_t>(ConnIdValue(id)));
    EXPECT_EQ(r.option, k.option);
    EXPECT_EQ(r.mode, k.mode);
    EXPECT_EQ(r.is2D, k.is2D);
    EXPECT_EQ(r.focusDepth, 40);
    EXPECT_EQ(r.y6Enable, 1);
    EXPECT_EQ(r.bypassFilmSwitch, 1);
    EXPECT_EQ(events, k.reload ? (std::vector<std::string>{"reload", "switch"}) : std::vector<std::string>{"switch"});
  }
}

// Client i puts its own number into the type, mode and other value members, so a record mixed from
// two concurrent messages shows up as fields that differ. All 4 * 300 = 1200 records must arrive,
// none lost or merged.
TEST_F(RequestTest, SetModeFromSeveralClientsPostsWholeRecords) {
  constexpr int kClients = 4;
  constexpr int kEach = 300;
  std::vector<ConnId> ids;
  // The fourth client gets the same registered type as the first (3 % 3 is 0), so two connections
  // of one type are also dispatching at once. The list is complete before the threads start, which
  // then only read it.
  for (int i = 0; i < kClients; ++i) ids.push_back(Add(CLIENT_TYPE_APP1 + i % 3));
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < kEach; ++n) {
        Json::Value m = Msg(NQS_MSG_SET_3D_MODE, i);
        // With bit 1 set, modes 0 to 3 come out unchanged as the hardware mode, which is why
        // hwMode can be compared with i below. A higher kClients would leave that range.
        m[NQS_KEY_OPTION] = 2;
        m[NQS_KEY_MODE] = i;
        m[NQS_KEY_Y6ENABLE] = i;
        m[NQS_KEY_FOCUS_DEPTH] = i;
        m[NQS_KEY_IS2D] = 0;
        m[NQS_KEY_BYPASSFILMSWITCH] = i;
        DispatchClientMessage(m, ids[i]);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(switches.size(), static_cast<size_t>(kClients * kEach));
  for (const SwitchModeRecord& r : switches) {
    const int i = r.clientType;
    // Checked with ASSERT because i is used as an index into ids on the next line.
    ASSERT_TRUE(i >= 0 && i < kClients);
    EXPECT_EQ(r.replySocket, static_cast<int32_t>(ConnIdValue(ids[i])));
    EXPECT_EQ(r.mode, i);
    EXPECT_EQ(r.y6Enable, i);
    EXPECT_EQ(r.focusDepth, i);
    EXPECT_EQ(r.bypassFilmSwitch, i);
    EXPECT_EQ(r.hwMode, i);
  }
}

// The registered type decides here too: each message states CLIENT_TYPE_TRAY, but only a sender
// registered as the tray changes the word. A stored RESTART_WORD_STOP_SYSTEM stays whatever the
// tray sends, even 0, while a user stop can be replaced. No reply is sent in either case.
TEST_F(RequestTest, RestartWordOnlyFromTheRegisteredTrayAndNeverOverASystemStop) {
  struct Case {
    int registered;
    uint32_t stored, word, expected;
  };
  const Case cases[] = {
      {CLIENT_TYPE_TRAY, 0, RESTART_WORD_STOP_USER, RESTART_WORD_STOP_USER},
      {CLIENT_TYPE_TRAY, RESTART_WORD_STOP_USER, 5, 5},
      {CLIENT_TYPE_APP1, 0, RESTART_WORD_STOP_USER, 0},  // a type-1 client stating 7 is ignored
      {CLIENT_TYPE_UNKNOWN, 0, RESTART_WORD_STOP_USER, 0},
      {CLIENT_TYPE_TRAY, RESTART_WORD_STOP_SYSTEM, RESTART_WORD_STOP_USER, RESTART_WORD_STOP_SYSTEM},
      {CLIENT_TYPE_TRAY, RESTART_WORD_STOP_SYSTEM, 0, RESTART_WORD_STOP_SYSTEM},
  };
  for (const Case& k : cases) {
    ClearClients();
    SetRestartWord(k.stored);
    std::shared_ptr<FakeConn> conn;
    const ConnId id = Add(k.registered, &conn);
    Json::Value m = Msg(NQS_MSG_RESTART_SERVICE, CLIENT_TYPE_TRAY);
    m[NQS_KEY_RESTART_WORD] = k.word;
    DispatchClientMessage(m, id);
    EXPECT_EQ(GetRestartWord(), k.expected) << k.registered << " " << k.stored << " " << k.word;
    EXPECT_TRUE(conn->Messages().empty());
  }
}

// First sends the message from an app, which must change nothing and get no answer, then the same
// settings from the tray, which must apply them.
TEST_F(RequestTest, BroadcastModeFromTheTrayOnly) {
  // These globals are not covered by the fixture, so their values are kept here and put back at
  // the end.
  const bool checkBefore = GetInternetCheckRequest();
  const int statBefore = GetStatisticsEnabled();
  const uint32_t showBefore = g_3DShowEnable;
  std::shared_ptr<FakeConn> app;
  const ConnId appId = Add(CLIENT_TYPE_APP1, &app);
  {
    CM lock(g_csBroadcast);
    g_BroadcastMode = 1;
  }
  // Starts from the opposite of what a successful request leaves: show goes from 1 to 0 and the
  // internet check from false to true, so either change would be noticed.
  g_3DShowEnable = 1;
  SetInternetCheckRequest(false);
  Json::Value m = Msg(NQS_MSG_SET_BROADCAST_MODE, CLIENT_TYPE_TRAY);
  m[NQS_KEY_BROADCAST_MODE] = 0;
  m[NQS_KEY_STATISTICS_EN] = 0;
  m[NQS_KEY_3DSHOW_EN] = 0;
  DispatchClientMessage(m, appId);
  EXPECT_TRUE(app->Messages().empty());
  EXPECT_EQ(g_3DShowEnable.load(), 1u);
  EXPECT_FALSE(GetInternetCheckRequest());

  std::shared_ptr<FakeConn> tray;
  const ConnId trayId = Add(CLIENT_TYPE_TRAY, &tray);
  // Set to 1 so that the 0 checked below can only come from the tray's request.
  SetStatisticsEnabled(1);
  m[NQS_KEY_CLIENT_TYPE] = CLIENT_TYPE_APP2;  // the registered type decides, the reply says 7
  DispatchClientMessage(m, trayId);
  const auto sent = tray->Messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][NQS_KEY_SERVER_MSG].asInt(), NQS_MSG_SET_BROADCAST_MODE_ACK);
  EXPECT_EQ(sent[0][NQS_KEY_CLIENT_TYPE].asInt(), CLIENT_TYPE_TRAY);
  EXPECT_EQ(sent[0][NQS_KEY_BROADCAST_ACK].asUInt(), 0u);
  {
    CM lock(g_csBroadcast);
    EXPECT_EQ(g_BroadcastMode, 0u);
  }
  EXPECT_EQ(GetStatisticsEnabled(), 0);
  EXPECT_EQ(g_3DShowEnable.load(), 0u);
  EXPECT_TRUE(GetInternetCheckRequest());
  SetInternetCheckRequest(checkBefore);
  SetStatisticsEnabled(statBefore);
  g_3DShowEnable = showBefore;
  CM lock(g_csBroadcast);
  g_BroadcastMode = 1;
}

// The setting travels on according to who sent it: from the tray to the module only, from the
// debug tool to both tray and module, from an app to nobody. The forwarded copy carries the
// sender's registered type, so the tool's message arrives as CLIENT_TYPE_DEBUG_TOOL although it
// states CLIENT_TYPE_TRAY.
TEST_F(RequestTest, LogSettingAppliedAndRoutedBySenderType) {
  std::shared_ptr<FakeConn> module, tray, tool, app;
  const ConnId trayId = Add(CLIENT_TYPE_TRAY, &tray);
  Add(CLIENT_TYPE_EYETRACK_MODULE, &module);
  const ConnId toolId = Add(CLIENT_TYPE_DEBUG_TOOL, &tool);
  const ConnId appId = Add(CLIENT_TYPE_APP1, &app);
  const int levelBefore = LogGetLevel();
  struct Case {
    ConnId from;
    uint32_t word;
    int level;  // -1: unchanged
    bool toTray, toModule;
    int forwardedType;
  };
  LogSetLevel(1, 3);
  // Bit 7 is counted within the second byte of the word: 0x83 and 0x86 have it set, 0x07 does not.
  // The last row repeats 0x8300 to show that the sender, not the word, makes the difference.
  const Case cases[] = {
      {trayId, 0x8300, 3, false, true, CLIENT_TYPE_TRAY},
      {trayId, 0x0700, -1, false, true, CLIENT_TYPE_TRAY},  // bit 7 clear: only passed on
      {toolId, 0x8600, 2, true, true, CLIENT_TYPE_DEBUG_TOOL},
      {appId, 0x8300, -1, false, false, 0},
  };
  for (const Case& k : cases) {
    // Brings the level back to 1 in each round, so "unchanged" can be tested as exactly 1.
    LogSetLevel(1, 3);
    // Messages returns the whole history, so the count before the dispatch is needed to tell
    // whether this round added one.
    const size_t trayBefore = tray->Messages().size();
    const size_t moduleBefore = module->Messages().size();
    Json::Value m = Msg(NQS_MSG_LOG_DEBUG_SETTING, CLIENT_TYPE_TRAY);
    m[NQS_KEY_LOG_DEBUG_SETTING] = k.word;
    DispatchClientMessage(m, k.from);
    SCOPED_TRACE(k.word);
    EXPECT_EQ(LogGetLevel(), k.level < 0 ? 1 : k.level);
    const auto toTray = tray->Messages();
    const auto toModule = module->Messages();
    EXPECT_EQ(toTray.size() - trayBefore, k.toTray ? 1u : 0u);
    EXPECT_EQ(toModule.size() - moduleBefore, k.toModule ? 1u : 0u);
    if (k.toModule) {
      EXPECT_EQ(toModule.back()[NQS_KEY_SERVER_MSG].asInt(), NQS_MSG_LOG_DEBUG_SETTING);
      EXPECT_EQ(toModule.back()[NQS_KEY_CLIENT_TYPE].asInt(), k.forwardedType);
      EXPECT_EQ(toModule.back()[NQS_KEY_LOG_DEBUG_SETTING].asUInt(), k.word);
    }
    if (k.toTray) {
      EXPECT_EQ(toTray.back()[NQS_KEY_CLIENT_TYPE].asInt(), k.forwardedType);
    }
  }
  // The tool gets no copy of its own setting, and the app gets nothing from any round.
  EXPECT_TRUE(tool->Messages().empty());
  EXPECT_TRUE(app->Messages().empty());
  // The log level belongs to the process, so the level found at the start is restored for later
  // tests.
  LogSetLevel(levelBefore, 3);
}

// The client's action and value are taken over, but its date is not. The date sent lies far in the
// past, so finding another one in the queue shows that it was replaced.
TEST_F(RequestTest, StatActionQueuedWithTheServiceDate) {
  const ConnId id = Add(CLIENT_TYPE_APP1);
  // The queue is shared by the process; it is emptied first so that exactly one entry can be
  // expected, and again at the end to leave nothing behind.
  RemoveStatActions(-1);
  Json::Value m = Msg(NQS_MSG_STAT_ACTION, CLIENT_TYPE_APP1);
  m[NQS_KEY_ACTION] = "FILM";
  m[NQS_KEY_VALUE] = "ON";
  m[NQS_KEY_DATE] = "1999-01-01";
  m[NQS_KEY_TIME] = "00:00:00.000";
  DispatchClientMessage(m, id);
  const auto actions = GetStatActions();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].ACTION, "FILM");
  EXPECT_EQ(actions[0].VALUE, "ON");
  EXPECT_NE(actions[0].DATE, "1999-01-01");
  RemoveStatActions(-1);
}

// The status is only kept in the runtime state, where it can be picked up later through
// GetRuntimeState; 2 must arrive there unchanged.
TEST_F(RequestTest, CameraStatusIsStoredForTheModuleControl) {
  const ConnId id = Add(CLIENT_TYPE_EYETRACK_MODULE);
  Json::Value m = Msg(NQS_MSG_CAMERA_STATUS, CLIENT_TYPE_EYETRACK_MODULE);
  m[NQS_KEY_CURRENT_CAMERA_STATUS] = 2;
  DispatchClientMessage(m, id);
  EXPECT_EQ(GetRuntimeState().cameraNotice, 2u);
}

}  // namespace
