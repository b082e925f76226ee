/*
 * Exercises the tray's TCP client against fake services on local ports, and its message handling
 * without a connection. Connection tests start the client, which returns at once, and then poll
 * its state until the attempt has ended; handler tests pass a message straight to OnServerMessage
 * and look at the stored data and the posted window messages. Posts are collected in the fixture
 * under a mutex, because they can come from another thread than the test's. A connection counts as
 * made once a service has acknowledged the tray's client type, not when the socket opens.
 */
#include "tray/tcp_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "common/registry.h"
#include "platform/session.h"
#include "tray/messages.h"
#include "tray_test_util.h"

namespace {

using traytest::Eventually;
using traytest::FakeService;
using traytest::kWaitMs;
using traytest::TrayTest;
using namespace tray;

// Clients are local to the test bodies, so they are gone before the fixture members that their
// callbacks use through the captured pointer.
class TrayClientTest : public TrayTest {
 protected:
  // A client whose port table is the given listeners' ports; posts are recorded.
  std::unique_ptr<TrayTcpClient> MakeClient(std::array<uint16_t, 3> ports) {
    ClientEnv env;
    env.ports = ports;
    env.post = [this](unsigned m) {
      std::lock_guard<std::mutex> lock(postedMu_);
      posted_.push_back(m);
    };
    // Asked through the fixture at each call, so a test can move to another session after the
    // client was made.
    env.activeSession = [this] { return session_.load(); };
    // Accepts every peer, which leaves the acknowledgement as what tells a service from some other
    // program in these tests.
    env.isService = [](const platform::TcpConnection&) { return true; };
    return std::make_unique<TrayTcpClient>(env);
  }
  // Returns a copy taken under the lock, so a test can compare it while more posts arrive.
  std::vector<unsigned> Posted() {
    std::lock_guard<std::mutex> lock(postedMu_);
    return posted_;
  }
  // StartConnectTCPServer returning 0 says that an attempt began, not how it ended, so its outcome
  // has to be waited for here.
  bool WaitState(TrayTcpClient& c, int state) {
    return Eventually([&] { return c.GetConnectState() == state; });
  }

  std::atomic<DWORD> session_{1};
  std::mutex postedMu_;
  std::vector<unsigned> posted_;
};

// A port nobody listens on: a listener closed again.
uint16_t ClosedPort() {
  // Port 0 lets the system pick a free port. The listener ends with this function, and connecting
  // to the returned number is then refused.
  auto l = platform::TcpListener::Listen(0, 1);
  return l->Port();
}

TEST_F(TrayClientTest, RegistersAsTrayAndIsAcknowledged) {
  FakeService service;
  auto client = MakeClient({service.port(), ClosedPort(), ClosedPort()});
  // Making the client does not connect it; the state leaves kStateNone after the start call.
  EXPECT_EQ(client->GetConnectState(), kStateNone);
  ASSERT_EQ(client->StartConnectTCPServer(), 0);
  ASSERT_TRUE(WaitState(*client, kStateAcknowledged));
  Json::Value m;
  ASSERT_TRUE(service.Take(NQS_MSG_NOTICE_CLIENT_TYPE, &m));
  EXPECT_EQ(m[NQS_KEY_CLIENT_TYPE].asInt(), CLIENT_TYPE_TRAY);
  // The greeting is answered with the client type.
  ASSERT_TRUE(service.Take(NQS_MSG_CLIENT_TYPE, &m));
  EXPECT_EQ(m[NQS_KEY_CLIENT_TYPE].asInt(), CLIENT_TYPE_TRAY);
  // The end of the connection is state 4.
  service.CloseAll();
  EXPECT_TRUE(WaitState(*client, kStateEnded));
}

// Each listener records the order in which connections arrive.
struct PortOrderCase {
  int portIdx;  // -1: value missing
  // Listener indexes in the order in which the client should reach them.
  std::vector<int> expected;
};

class PortOrderTest : public TrayClientTest, public ::testing::WithParamInterface<PortOrderCase> {};

// The recorded index trades places with the first entry and the rest stays put: index 2 gives {2,
// 1, 0}, not the rotation {2, 0, 1}. A missing value and one beyond the table, such as 5, both
// leave the order {0, 1, 2}.
TEST_P(PortOrderTest, TriesTheRecordedPortFirstOnEveryAttempt) {
  const PortOrderCase& c = GetParam();
  // Written before the client is made, so the value is in place whenever the client reads it.
  if (c.portIdx >= 0) RegWriteDword(HKEY_LOCAL_MACHINE, NQS_REG_KEY, NQS_REG_PORT_IDX, static_cast<DWORD>(c.portIdx));
  // Nobody answers: each port is tried once, 200 ms each, then the attempt fails.
  FakeService s0(false), s1(false), s2(false);
  FakeService* services[] = {&s0, &s1, &s2};
  auto client = MakeClient({s0.port(), s1.port(), s2.port()});
  // The same client is started twice, which also shows that a failed attempt does not block a
  // later one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    ASSERT_EQ(client->StartConnectTCPServer(), 0);
    ASSERT_TRUE(WaitState(*client, kStateFailed));
    // Accepted counts over the listener's whole life, so one connection per attempt gives 1 after
    // the first round and 2 after the second.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(services[i]->Accepted(), attempt + 1) << i;
  }
  // The order of the first attempt, from the listeners' first accepts.
  std::vector<std::pair<int, int>> firsts;
  // The sequence number goes first in the pair, so that sorting orders by arrival and the index
  // comes along. With index 2 recorded, the sorted pairs carry 2, 1, 0.
  for (int i = 0; i < 3; ++i) firsts.emplace_back(services[i]->FirstAcceptSeq(), i);
  std::sort(firsts.begin(), firsts.end());
  std::vector<int> order;
  for (auto& f : firsts) order.push_back(f.second);
  EXPECT_EQ(order, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Order, PortOrderTest,
                         ::testing::Values(PortOrderCase{-1, {0, 1, 2}}, PortOrderCase{2, {2, 1, 0}},
                                           PortOrderCase{5, {0, 1, 2}}));

TEST_F(TrayClientTest, PortOrderFollowsNoviqPortIdx) {
  // Only the port tried first answers: with NOVIQ_PortIdx 2 that is the third
  // entry, and no other port is touched.
  RegWriteDword(HKEY_LOCAL_MACHINE, NQS_REG_KEY, NQS_REG_PORT_IDX, 2);
  FakeService s0(false), s1(false), s2(true);
  auto client = MakeClient({s0.port(), s1.port(), s2.port()});
  ASSERT_EQ(client->StartConnectTCPServer(), 0);
  ASSERT_TRUE(WaitState(*client, kStateAcknowledged));
  // The counts are exact: an answer on the first port tried ends the search, so the other
  // listeners must still be at zero.
  EXPECT_EQ(s2.Accepted(), 1);
  EXPECT_EQ(s0.Accepted(), 0);
  EXPECT_EQ(s1.Accepted(), 0);
  s2.CloseAll();
  // Wait for the end before starting again; otherwise the next wait could be satisfied by the
  // acknowledged state of the old connection.
  ASSERT_TRUE(WaitState(*client, kStateEnded));
  // The second connection of the same process starts there again.
  ASSERT_EQ(client->StartConnectTCPServer(), 0);
  ASSERT_TRUE(WaitState(*client, kStateAcknowledged));
  // Two in total, one from each start, and again without a detour over the first entry.
  EXPECT_EQ(s2.Accepted(), 2);
  EXPECT_EQ(s0.Accepted(), 0);
}

// The first listener takes the connection but neither greets nor acknowledges. The client has to
// give it up after its wait and go on to the next port, so both listeners end with one accept.
TEST_F(TrayClientTest, SilentProgramOnTheFirstPortIsLeftForTheService) {
  FakeService other(false), service(true);
  auto client = MakeClient({other.port(), service.port(), ClosedPort()});
  ASSERT_EQ(client->StartConnectTCPServer(), 0);
  ASSERT_TRUE(WaitState(*client, kStateAcknowledged));
  EXPECT_EQ(other.Accepted(), 1);
  EXPECT_EQ(service.Accepted(), 1);
  // Senders use the acknowledged connection.
  EXPECT_EQ(client->AskStatusWords(), 0);
  // Taking the request from this service shows which connection the sender chose; one sent to the
  // silent program would not turn up here.
  EXPECT_TRUE(service.Take(NQS_MSG_GET_STATUS_WORDS, nullptr));
}

TEST_F(TrayClientTest, AcknowledgementForAnotherClientTypeDoesNotCount) {
  FakeService service(false);  // greets nobody, acknowledges nothing by itself
  auto client = MakeClient({service.port(), ClosedPort(), ClosedPort()});
  ASSERT_EQ(client->StartConnectTCPServer(), 0);
  ASSERT_TRUE(Eventually([&] { return service.Accepted() == 1; }));
  // The registration is consumed before the reply goes out, so the wrong acknowledgement arrives
  // as an answer to it and not ahead of it.
  ASSERT_TRUE(service.Take(NQS_MSG_NOTICE_CLIENT_TYPE, nullptr));
  Json::Value ack = NqsNewMessage(NQS_MSG_CLIENT_TYPE_ACK, CLIENT_TYPE_EYETRACK_MODULE);
  service.Send(ack);
  // With the other two ports closed, nothing else can acknowledge the tray, and the attempt as a
  // whole fails.
  EXPECT_TRUE(WaitState(*client, kStateFailed));
}

// The client is made under session 1 but first started under 3, and later starts work under 3
// alone. The session it holds on to is therefore the one of its first start, not the one at
// construction.
TEST_F(TrayClientTest, OtherConsoleSessionStopsTheAttempts) {
  FakeService service;
  auto client = MakeClient({service.port(), ClosedPort(), ClosedPort()});
  session_ = 3;
  ASSERT_EQ(client->StartConnectTCPServer(), 0);
  ASSERT_TRUE(WaitState(*client, kStateAcknowledged));
  service.CloseAll();
  ASSERT_TRUE(WaitState(*client, kStateEnded));
  session_ = 4;
  // A refused start returns -2 and leaves the state as it was. The accept count checked below
  // stays at 1, so no socket was opened either.
  EXPECT_EQ(client->StartConnectTCPServer(), -2);
  EXPECT_EQ(client->GetConnectState(), kStateEnded);
  // Having no console session at all is refused in the same way as a different one.
  session_ = platform::kNoConsoleSession;
  EXPECT_EQ(client->StartConnectTCPServer(), -2);
  EXPECT_EQ(service.Accepted(), 1);
  // The refusal is not lasting: back in the first session, the same client connects again.
  session_ = 3;
  EXPECT_EQ(client->StartConnectTCPServer(), 0);
  EXPECT_TRUE(WaitState(*client, kStateAcknowledged));
}

TEST_F(TrayClientTest, FramingCarriesTwoMessagesInOneReadAndOneSplitOverTwo) {
  FakeService service;
  auto client = MakeClient({service.port(), ClosedPort(), ClosedPort()});
  ASSERT_EQ(client->StartConnectTCPServer(), 0);
  ASSERT_TRUE(WaitState(*client, kStateAcknowledged));
  Json::Value a = NqsNewMessage(NQS_MSG_SELECT_PLATFORM_ACK, CLIENT_TYPE_TRAY);
  a[NQS_KEY_STATUS] = 1;
  Json::Value b = NqsNewMessage(NQS_MSG_SELECT_EYETRACK_CAMERA_ACK, CLIENT_TYPE_TRAY);
  b[NQS_KEY_STATUS] = 1;
  // Both frames go out in one write, so the reader must find the second one behind the first
  // instead of dropping what is left in its buffer.
  ASSERT_TRUE(service.SendRaw(NqsFrameMessage(a) + NqsFrameMessage(b)));
  ASSERT_TRUE(Eventually([&] { return Posted().size() == 2; }));
  // The list holds these two posts and nothing else, so registering and being acknowledged posted
  // no window message.
  EXPECT_EQ(Posted(), (std::vector<unsigned>{WM_NQ_ASK_PLATFORMS, WM_NQ_ASK_CAMERAS}));

  // A device status longer than one read of the original client, in two pieces.
  Json::Value big = NqsNewMessage(NQS_MSG_DEVICE_STATUS, CLIENT_TYPE_TRAY);
  big[NQS_KEY_SN] = 0x1234;
  big[NQS_KEY_UUID] = std::string(3000, 'u');
  const std::string frame = NqsFrameMessage(big);
  ASSERT_TRUE(service.SendRaw(frame.substr(0, 100)));
  // The pause lets the first 100 bytes be read on their own. Without it TCP could join both
  // writes, and the split would go untested.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(service.SendRaw(frame.substr(100)));
  ASSERT_TRUE(Eventually([&] { return Posted().size() == 3; }));
  EXPECT_EQ(Posted().back(), WM_NQ_DEVICE_STATUS);
  EXPECT_EQ(client->DeviceData().SN, 0x1234u);
  // The full length shows that both pieces were put together before the message was parsed.
  EXPECT_EQ(client->DeviceData().UUID.size(), 3000u);
}

TEST_F(TrayClientTest, RepliesGoBackOnTheReceivingConnection) {
  FakeService service;
  auto client = MakeClient({service.port(), ClosedPort(), ClosedPort()});
  ASSERT_EQ(client->StartConnectTCPServer(), 0);
  ASSERT_TRUE(WaitState(*client, kStateAcknowledged));
  struct Case {
    // The status flag says whether the reply must carry a STATUS member; where it does, the value
    // is 0, and where it does not, the member must be absent.
    int ask, answer;
    bool status;
  } cases[] = {{NQS_MSG_KEEP_ALIVE, NQS_MSG_KEEP_ALIVE_ACK, false},
               {NQS_MSG_PEER_3DFILM, NQS_MSG_PEER_3DFILM_ACK, true},
               {NQS_MSG_PEER_GET_DEFAULT_PARAMS, NQS_MSG_PEER_DEFAULT_PARAMS, true}};
  for (const Case& c : cases) {
    // The question comes with the unknown client type while the reply must carry the tray's, so
    // the type is set by the client and not echoed.
    service.Send(NqsNewMessage(c.ask, CLIENT_TYPE_UNKNOWN));
    Json::Value m;
    ASSERT_TRUE(service.Take(c.answer, &m)) << c.ask;
    EXPECT_EQ(m[NQS_KEY_CLIENT_TYPE].asInt(), CLIENT_TYPE_TRAY);
    EXPECT_EQ(m.isMember(NQS_KEY_STATUS), c.status);
    if (c.status) {
      EXPECT_EQ(m[NQS_KEY_STATUS].asInt(), 0);
    }
  }
}

// ---------------------------------------------------------------------------
// What each message does (handled directly, no connection needed)

TEST_F(TrayClientTest, DeviceStatusIsStoredAndAnnounced) {
  auto client = MakeClient({ClosedPort(), ClosedPort(), ClosedPort()});
  Json::Value m = NqsNewMessage(NQS_MSG_DEVICE_STATUS, CLIENT_TYPE_TRAY);
  m[NQS_KEY_EYE_TRACK_STATUS] = 1;
  m[NQS_KEY_SN] = 0xABCDu;
  m[NQS_KEY_Y6_STATUS] = 0x4103u;
  m[NQS_KEY_Y6_MODE] = 3;
  m[NQS_KEY_Y6_SUPPORT] = 7;
  m[NQS_KEY_SUPPORT_MODE] = 5;
  m[NQS_KEY_UUID] = "U-1";
  // The connection argument is null because a device status needs no reply; the messages that are
  // answered are tested over a real connection above.
  client->OnServerMessage(m, nullptr);
  TrayDeviceData d = client->DeviceData();
  EXPECT_EQ(d.SN, 0xABCDu);
  // The word is stored unshifted, with its low byte; taking the code out of it is left to the
  // reader of the data.
  EXPECT_EQ(d.Y6_STATUS, 0x4103u);
  EXPECT_EQ(d.EYE_TRACK_STATUS, 1u);
  EXPECT_EQ(d.Y6_MODE, 3u);
  EXPECT_EQ(d.Y6_SUPPORT, 7u);
  EXPECT_EQ(d.SUPPORT_MODE, 5u);
  EXPECT_EQ(d.UUID, "U-1");
  EXPECT_EQ(Posted(), std::vector<unsigned>{WM_NQ_DEVICE_STATUS});
  // A member of the wrong type drops the message and keeps what was stored.
  m[NQS_KEY_SN] = "not a number";
  m[NQS_KEY_Y6_STATUS] = Json::Value(Json::arrayValue);
  client->OnServerMessage(m, nullptr);
  EXPECT_EQ(client->DeviceData().Y6_STATUS, 0x4103u);
  // Still one post, so a dropped message is not announced to the window either.
  EXPECT_EQ(Posted().size(), 1u);
}

// One row for each kind of list: its message, its keys, the window message it posts and the
// accessor that returns the stored copy.
struct ListCase {
  int number;
  const char* numKey;
  const char* currentKey;
  const char* prefix;
  unsigned posted;
  ServerItemList (TrayTcpClient::*read)() const;
};

class ListTest : public TrayClientTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(ListTest, CountIsCappedAtTwentyNamesAreRead) {
  const ListCase& c = GetParam();
  auto client = MakeClient({ClosedPort(), ClosedPort(), ClosedPort()});
  // 25 is cut to 20, and -1 also ends at 20, as a large unsigned number would, not at zero. A
  // count of 3 is taken as it is.
  for (Json::Value count : {Json::Value(25), Json::Value(-1), Json::Value(3)}) {
    Json::Value m = NqsNewMessage(c.number, CLIENT_TYPE_TRAY);
    m[c.numKey] = count;
    m[c.currentKey] = "cur";
    // All 25 names are present whatever the count says, so the count alone decides how many are
    // read.
    for (int i = 0; i < 25; ++i) m[NqsIndexedKey(c.prefix, i)] = "n" + std::to_string(i);
    client->OnServerMessage(m, nullptr);
    // Calls the accessor through the member pointer of the case; the outer parentheses are needed
    // because a call binds tighter than .* does.
    ServerItemList list = ((*client).*(c.read))();
    const unsigned expected = count.asInt() == 3 ? 3 : 20;
    EXPECT_EQ(list.count, expected) << count;
    EXPECT_TRUE(list.fresh);
    EXPECT_EQ(list.current, "cur");
    EXPECT_EQ(list.names[expected - 1], "n" + std::to_string(expected - 1));
    if (expected == 3) {
      // The same client held 20 names from the passes before, so an empty fourth name shows that a
      // new list clears the old entries.
      EXPECT_EQ(list.names[3], "");
    }
  }
  // One post for each of the three messages, the capped ones included.
  EXPECT_EQ(Posted(), std::vector<unsigned>(3, c.posted));
}

INSTANTIATE_TEST_SUITE_P(
    Lists, ListTest,
    ::testing::Values(ListCase{NQS_MSG_PLATFORM_LIST, NQS_KEY_PLATFORM_NUM, NQS_KEY_CURRENT_PLATFORM,
                               NQS_KEY_PLATFORM_PREFIX, WM_NQ_PLATFORMS_CHANGED, &TrayTcpClient::PlatformList},
                      ListCase{NQS_MSG_EYETRACK_MODULE_LIST, NQS_KEY_EYETRACK_MODULE_NUM,
                               NQS_KEY_CURRENT_EYETRACK_MODULE, NQS_KEY_EYETRACK_MODULE_PREFIX,
                               WM_NQ_ETMODULES_CHANGED, &TrayTcpClient::EyeTrackModuleList},
                      ListCase{NQS_MSG_EYETRACK_CAMERA_LIST, NQS_KEY_EYETRACK_CAMERA_NUM,
                               NQS_KEY_CURRENT_EYETRACK_CAMERA, NQS_KEY_EYETRACK_CAMERA_PREFIX,
                               WM_NQ_CAMERAS_CHANGED, &TrayTcpClient::EyeTrackCameraList}));

// Each row gives a message with a single member and the exact posts it must cause. The order
// counts: status words announce the 3D status before asking for the lists, while a status change
// asks first and refreshes the page last. The debug setting has an effect when it comes from the
// debug tool, and none under the tray's own type.
TEST_F(TrayClientTest, MessagesPostTheirWindowMessagesInOrder) {
  struct Case {
    int number;
    int type;
    const char* key;
    int value;
    std::vector<unsigned> posted;
  } cases[] = {
      {NQS_MSG_STATUS_WORDS, 254, NQS_KEY_STATUS_0, 0x0201,
       {WM_NQ_3D_STATUS_CHANGED, WM_NQ_ASK_PLATFORMS, WM_NQ_ASK_ETMODULES, WM_NQ_ASK_CAMERAS}},
      {NQS_MSG_STATUS_CHANGED, 254, NQS_KEY_STATUS_0, 0x0301,
       {WM_NQ_ASK_PLATFORMS, WM_NQ_ASK_ETMODULES, WM_NQ_ASK_CAMERAS, WM_NQ_3DPAGE_REFRESH}},
      {NQS_MSG_SELECT_PLATFORM_ACK, 254, NQS_KEY_STATUS, 1, {WM_NQ_ASK_PLATFORMS}},
      {NQS_MSG_SELECT_PLATFORM_ACK, 254, NQS_KEY_STATUS, 2, {}},
      {NQS_MSG_SELECT_EYETRACK_MODULE_ACK, 254, NQS_KEY_STATUS, 1, {WM_NQ_ASK_ETMODULES, WM_NQ_ASK_CAMERAS}},
      {NQS_MSG_SELECT_EYETRACK_CAMERA_ACK, 254, NQS_KEY_STATUS, 1, {WM_NQ_ASK_CAMERAS}},
      {NQS_MSG_PLATFORM_STATUS, 254, NQS_KEY_PLATFORM_STATUS, 0x12345, {WM_NQ_3DPAGE_REFRESH}},
      {NQS_MSG_TRAY_EXIT, 254, NQS_KEY_STATUS, 0, {WM_NQ_TRAY_EXIT}},
      {NQS_MSG_LOG_DEBUG_SETTING, CLIENT_TYPE_TRAY, NQS_KEY_LOG_DEBUG_SETTING, 0x970000, {}},
      {NQS_MSG_LOG_DEBUG_SETTING, CLIENT_TYPE_DEBUG_TOOL, NQS_KEY_LOG_DEBUG_SETTING, 0x970000, {WM_NQ_DEBUG_WORD}},
      {NQS_MSG_SET_3D_MODE_ACK, 254, NQS_KEY_STATUS, 1, {}},
      {NQS_MSG_SET_BROADCAST_MODE_ACK, 254, NQS_KEY_STATUS, 1, {}},
  };
  for (const Case& c : cases) {
    // A new client for each row keeps stored words from carrying over. The recorded posts belong
    // to the fixture and have to be cleared separately.
    auto client = MakeClient({ClosedPort(), ClosedPort(), ClosedPort()});
    {
      std::lock_guard<std::mutex> lock(postedMu_);
      posted_.clear();
    }
    Json::Value m = NqsNewMessage(c.number, c.type);
    m[c.key] = c.value;
    client->OnServerMessage(m, nullptr);
    EXPECT_EQ(Posted(), c.posted) << c.number << " from " << c.type;
    if (c.number == NQS_MSG_STATUS_WORDS) {
      EXPECT_EQ(client->StatusWords().STATUS_0, 0x0201u);
      // This member was not in the message; a missing one reads as 0 and does not cause a
      // rejection.
      EXPECT_EQ(client->StatusWords().PLUGIN_DEVICE_STATUS, 0u);
    }
    if (c.number == NQS_MSG_PLATFORM_STATUS) {
      // Only the low 16 bits are kept: 0x12345 & 0xFFFF is 0x2345.
      EXPECT_EQ(client->statusCode.load(), 0x2345u);
    }
    if (c.number == NQS_MSG_LOG_DEBUG_SETTING && c.type == CLIENT_TYPE_DEBUG_TOOL) {
      EXPECT_EQ(client->debugWord.load(), 0x970000u);
    }
  }
}

TEST_F(TrayClientTest, StatusWordsStartWithTheHardwareModeUnknown) {
  auto client = MakeClient({ClosedPort(), ClosedPort(), ClosedPort()});
  // This start value holds until status words arrive, like the 0x0201 that replaces it in the
  // table test above.
  EXPECT_EQ(client->StatusWords().STATUS_0, 0xFF01u);
}

// ---------------------------------------------------------------------------
// Senders

TEST_F(TrayClientTest, SendersCarryTheirMembers) {
  FakeService service;
  auto client = MakeClient({service.port(), ClosedPort(), ClosedPort()});
  ASSERT_EQ(client->StartConnectTCPServer(), 0);
  ASSERT_TRUE(WaitState(*client, kStateAcknowledged));
  // The senders without arguments take their content from these public members, so they are filled
  // in before any of the lambdas below runs.
  client->selectedPlatform = "P2";
  client->selectedModule = "M1";
  client->selectedCamera = "C0";
  // Filled by position: the five values go out as OPTION, Y6ENABLE, MODE, FOCUS_DEPTH and IS2D.
  // Reordering the struct's fields would change what is sent.
  client->modeRequest = {2, 0, 1, 63, 0};
  client->eyeTrackRequest = {1, 0, 0};
  client->filmRequest = {0, 1, 2000};

  // Numbers and most member names are written out instead of taken from the shared constants, so
  // changing a constant makes this test fail.
  struct Case {
    std::function<int()> send;
    int number;
    Json::Value members;
  };
  // Starting from objectValue makes obj({}) an empty object, the base for requests that carry no
  // members of their own.
  auto obj = [](std::initializer_list<std::pair<const char*, Json::Value>> l) {
    Json::Value v(Json::objectValue);
    for (auto& p : l) v[p.first] = p.second;
    return v;
  };
  std::vector<Case> cases = {
      {[&] { return client->SendBroadcastMode(1, 0, 1); }, 107,
       obj({{"BROADCAST_MODE", 1}, {"STATISTICS_EN", 0}, {"3DSHOW_EN", 1}})},
      {[&] { return client->AskPlatformList(); }, 63, obj({})},
      {[&] { return client->AskEyeTrackModuleList(); }, 65, obj({})},
      {[&] { return client->AskEyeTrackCameraList(); }, 67, obj({})},
      {[&] { return client->AskSelectPlatform(); }, 69, obj({{"SELECTED_ITEM", "P2"}})},
      {[&] { return client->AskSelectEyeTrackModule(); }, 71, obj({{"SELECTED_ITEM", "M1"}})},
      {[&] { return client->AskSelectEyeTrackCamera(); }, 73, obj({{"SELECTED_ITEM", "C0"}})},
      {[&] { return client->SendLogDebugSetting(0x97000000u); }, 109, obj({{"LOG_DEBUG_SETTING", 0x97000000u}})},
      {[&] { return client->SendRestartWord(); }, 11, obj({{"RESTART_WORD", RESTART_WORD_STOP_USER}})},
      {[&] { return client->Send3DMode(); }, 85,
       obj({{"OPTION", 2}, {"Y6ENABLE", 0}, {"MODE", 1}, {"FOCUS_DEPTH", 63}, {"IS2D", 0}})},
      {[&] { return client->AskStatusWords(); }, 81, obj({})},
      {[&] { return client->TurnEyeTrack(); }, 27, obj({{"ON_OFF_OPTION", 1}, {"CONFIG", 0}, {"DELAY_TIME", 0}})},
      {[&] { return client->Turn3DFilm(); }, 29, obj({{"ON_OFF_OPTION", 0}, {"CONFIG", 1}, {"DELAY_TIME", 2000}})},
      {[&] { return client->AskDeviceStatus(); }, 13, obj({})},
      {[&] { return client->SendElacOption(1, 0); }, 115, obj({{"ENABLE", 1}, {"MODE", 0}})},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(c.send(), 0) << c.number;
    Json::Value m;
    ASSERT_TRUE(service.Take(c.number, &m)) << c.number;
    Json::Value expected = c.members;
    // With the two common members added, the whole message is compared, so an extra member fails
    // the test just as a missing one does.
    expected[NQS_KEY_SERVER_MSG] = c.number;
    expected[NQS_KEY_CLIENT_TYPE] = CLIENT_TYPE_TRAY;
    // Compared as text: a parsed number and a built one differ only in their signedness.
    EXPECT_EQ(NqsWriteText(m), NqsWriteText(expected)) << c.number;
  }

  // Tested apart from the table because it carries the current date and time, which can be checked
  // for their form but not for a fixed value.
  ASSERT_EQ(client->SendStatAction("MENU", "DEVSTATUS"), 0);
  Json::Value m;
  ASSERT_TRUE(service.Take(NQS_MSG_STAT_ACTION, &m));
  EXPECT_EQ(m["ACTION"].asString(), "MENU");
  EXPECT_EQ(m["VALUE"].asString(), "DEVSTATUS");
  EXPECT_TRUE(std::regex_match(m["DATE"].asString(), std::regex(R"(\d{4}-\d{2}-\d{2})")));
  EXPECT_TRUE(std::regex_match(m["TIME"].asString(), std::regex(R"(\d{2}:\d{2}:\d{2}\.\d{3})")));
}

TEST_F(TrayClientTest, SendersFailWithoutAConnection) {
  auto client = MakeClient({ClosedPort(), ClosedPort(), ClosedPort()});
  EXPECT_EQ(client->AskStatusWords(), -1);
  // The start itself succeeds with no listener on any port; the failure shows up in the state
  // alone.
  EXPECT_EQ(client->StartConnectTCPServer(), 0);
  EXPECT_TRUE(WaitState(*client, kStateFailed));
}

}  // namespace
