/*
 * Tests how the service talks to its clients, from the framing helpers up to a receive thread on a
 * real socket. ServerTest empties the shared client table around each test; a test then puts in a
 * connection, either a FakeConn that records what is sent or one end of a loopback pair, and calls
 * the send or dispatch functions by connection id. ClientThreadTest adds a running ClientThread,
 * so bytes written at the client's end pass through receiving, deframing and dispatch, and the
 * answers are read back at the same end. The table is guarded by g_csClients: direct accesses take
 * that lock, while the sends and dispatches are called without holding it.
 */
#include "core/tcp_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/protocol.h"
#include "core/dispatcher.h"
#include "core/peer_check.h"
#include "core/state_store.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/socket.h"

namespace fs = std::filesystem;

namespace {

using CM = std::lock_guard<CritSec>;

// A connection that records what is sent to it and fails on demand.
struct FakeConn : ServerConnection {
  void Close() override { ++closes; }
  // Each successful send becomes one string, so a test can count frames as well as compare bytes,
  // while a refused send leaves no trace. The lock pairs with the one in Sent(), so the list is
  // not copied while it grows.
  bool SendAll(const char* data, std::size_t len) override {
    std::lock_guard<std::mutex> lock(mu);
    if (failSends) return false;
    sent.emplace_back(data, len);
    return true;
  }
  // A pid of 0, the default, plays a peer that cannot be identified: the answer is false and both
  // outputs stay untouched.
  bool FindPeer(uint32_t* p, fs::path* prog) const override {
    if (pid == 0) return false;
    *p = pid;
    *prog = program;
    return true;
  }
  std::vector<std::string> Sent() {
    std::lock_guard<std::mutex> lock(mu);
    return sent;
  }

  std::mutex mu;
  std::vector<std::string> sent;
  bool failSends = false;
  uint32_t pid = 0;
  fs::path program;
  // A count rather than a flag, so that a test can tell exactly one close from a double one.
  int closes = 0;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CreateStateEvents();
    CM lock(g_csClients);
    ClientManage::ClearAll();
  }
  void TearDown() override {
    // The shortened time-out of StalledReaderTimesOutAndIsRemoved would otherwise outlive that
    // test. Restoring it here also works when an assertion ended the test early.
    SetClientSendTimeout(CLIENT_SEND_TIMEOUT_MS);
    // Leave the events as a fresh process has them.
    for (auto* ev : {&g_WakeupMainLoop, &g_WakeupPostInfo, &g_WakeupInitClient}) ev->load()->Reset();
    CM lock(g_csClients);
    ClientManage::ClearAll();
  }

  // With a type of 0 or more the client is registered at once, past the dispatcher and its peer
  // check. With the default -1 the slot stays unidentified, which TypeOf reads as 254.
  ConnId Add(std::shared_ptr<ClientConnection> conn, int type = -1) {
    const ConnId id = NewConnId();
    CM lock(g_csClients);
    EXPECT_EQ(ClientManage::AddClientInfo(id, std::move(conn)), 0);
    if (type >= 0) {
      EXPECT_EQ(ClientManage::SetClientType(id, type), 0);
    }
    return id;
  }

  // A real loopback pair: the client's end and the server's connection.
  static void Connect(std::unique_ptr<platform::TcpConnection>& client, std::shared_ptr<TcpServerConnection>& conn) {
    // Port 0 lets the system pick a free port, so test runs side by side do not collide. The
    // listener goes away on return; the accepted connection lives on without it.
    auto listener = platform::TcpListener::Listen(0, 4);
    // The ASSERT macros need a void function, hence the output parameters. A failure returns from
    // this helper only, so callers wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(listener);
    client = platform::ConnectTcp("127.0.0.1", listener->Port());
    ASSERT_TRUE(client);
    auto server = listener->Accept();
    ASSERT_TRUE(server);
    conn = std::make_shared<TcpServerConnection>(std::move(server));
  }

  static bool Present(ConnId id) {
    CM lock(g_csClients);
    return ClientManage::HasSocket(id) == 0;
  }
  static int TypeOf(ConnId id) {
    CM lock(g_csClients);
    // Starts at -1 so that a lookup that writes nothing is not mistaken for type 0.
    int type = -1;
    ClientManage::FindClientBySocket(&type, id, 0, nullptr);
    return type;
  }
};

TEST(FramingHelpers, CountAndFindObjects) {
  std::string buf(2048, '\0');
  // The opening braces sit at offsets 0, 3 and 6. The last is not closed and still counts, so the
  // whole buffer gives 3, while a length of 3 sees only the first.
  buf.replace(0, 7, "{a}{b}{");
  EXPECT_EQ(CountJsonObjects(buf.data(), 2048), 3);
  EXPECT_EQ(CountJsonObjects(buf.data(), 3), 1);
  // The position holds the last hit and the search begins one past it: from -1 it finds 0, and
  // from 0 it finds 3.
  int pos = -1;
  EXPECT_EQ(FindNextJsonObject(buf.data(), 2048, &pos), 0);
  EXPECT_EQ(pos, 0);
  EXPECT_EQ(FindNextJsonObject(buf.data(), 2048, &pos), 0);
  EXPECT_EQ(pos, 3);
  // Two failures that both leave the position alone: after 2047 no byte is left within the length,
  // which gives -1; after 10 there are bytes but no brace, which gives -2.
  pos = 2047;
  EXPECT_EQ(FindNextJsonObject(buf.data(), 2048, &pos), -1);
  EXPECT_EQ(pos, 2047);
  pos = 10;
  EXPECT_EQ(FindNextJsonObject(buf.data(), 2048, &pos), -2);
  EXPECT_EQ(pos, 10);
}

TEST_F(ServerTest, RegisteredOnlySendSkipsUnidentifiedConnections) {
  auto conn = std::make_shared<FakeConn>();
  const ConnId id = Add(conn);
  const Json::Value msg = NqsNewMessage(NQS_MSG_VERSION, 1);
  // The connection is in the table but has no type yet, so it is refused before anything is
  // written. Without the flag the same message goes out as exactly one frame.
  EXPECT_EQ(SendJsonToClient(msg, id, true), -2);
  EXPECT_TRUE(conn->Sent().empty());
  EXPECT_EQ(SendJsonToClient(msg, id, false), 0);
  ASSERT_EQ(conn->Sent().size(), 1u);
  EXPECT_EQ(conn->Sent()[0], NqsFrameMessage(msg));
  // For an unknown id the flag decides the answer: a registered-only send gives the same -2 as for
  // an unidentified client, a plain send gives -1.
  EXPECT_EQ(SendJsonToClient(msg, NewConnId(), true), -2);
  EXPECT_EQ(SendJsonToClient(msg, NewConnId(), false), -1);
}

TEST_F(ServerTest, ThreeFailedSendsInARowRemoveTheClient) {
  auto conn = std::make_shared<FakeConn>();
  const ConnId id = Add(conn, 1);
  const Json::Value msg = NqsNewMessage(NQS_MSG_VERSION, 1);
  conn->failSends = true;
  EXPECT_EQ(SendJsonToClient(msg, id, true), -1);
  EXPECT_EQ(SendJsonToClient(msg, id, true), -1);
  conn->failSends = false;
  EXPECT_EQ(SendJsonToClient(msg, id, true), 0);  // resets the count
  conn->failSends = true;
  // Had the success above not cleared the count, this would be the third failure and the client
  // would be gone before it is checked below.
  EXPECT_EQ(SendJsonToClient(msg, id, true), -1);
  EXPECT_EQ(SendJsonToClient(msg, id, true), -1);
  EXPECT_TRUE(Present(id));
  EXPECT_EQ(conn->closes, 0);
  // The third failure in a row returns the same -1 as the others; that the slot is gone shows only
  // in the table and in the single close.
  EXPECT_EQ(SendJsonToClient(msg, id, true), -1);
  EXPECT_FALSE(Present(id));
  EXPECT_EQ(conn->closes, 1);
}

TEST_F(ServerTest, KeepAliveAndTrayExit) {
  EXPECT_EQ(SendKeepAlive(5, NO_CONN), -3);
  // The table is empty here, so -1 means that no tray is registered.
  EXPECT_EQ(SendTrayExit(), -1);
  auto tray = std::make_shared<FakeConn>();
  Add(tray, 7);
  EXPECT_EQ(SendTrayExit(), 0);
  ASSERT_EQ(tray->Sent().size(), 1u);
  // A frame is compact JSON with its keys in alphabetical order, then a newline and a zero byte.
  // The zero is appended as a character because inside the literal it would end the string.
  EXPECT_EQ(tray->Sent()[0], std::string("{\"CLIENT_TYPE\":7,\"SERVER_MSG\":113}\n") + '\0');
  tray->failSends = true;
  EXPECT_EQ(SendTrayExit(), 0);  // whatever the send gave
}

// A real socket whose reader stops: its queue fills and refuses more at once,
// its sender's sends time out (a partial send counts as a failure), and the
// client goes after three.
TEST_F(ServerTest, StalledReaderTimesOutAndIsRemoved) {
  // Three time-outs of 100 ms fit easily into the 20 seconds the test waits for the removal.
  SetClientSendTimeout(100);
  std::unique_ptr<platform::TcpConnection> client;
  std::shared_ptr<TcpServerConnection> conn;
  ASSERT_NO_FATAL_FAILURE(Connect(client, conn));
  const ConnId id = Add(conn, 1);

  Json::Value big = NqsNewMessage(NQS_MSG_VERSION, 1);
  big[NQS_KEY_UUID] = std::string(60000, 'u');
  // Sends until one is refused. Nobody reads at the other end, so the refusal has to come; the
  // bound turns an endless loop into a failure, after about 600 MB at 60000 bytes a frame.
  int queued = 0;
  while (SendJsonToClient(big, id, true) == 0) ASSERT_LT(++queued, 10000);
  EXPECT_GT(queued, 0);
  const auto start = std::chrono::steady_clock::now();
  // Nothing more is sent from this thread, so the removal has to come from the sender's own
  // attempts and can only be polled for.
  while (Present(id) && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(Present(id));
  // Its socket is shut down once the sender gave up what was left.
  client->SetReceiveTimeout(20000);
  char buf[65536];
  long n;
  // Bytes the socket had already accepted still arrive before the end of the stream, so they are
  // read away first. A result of 0 is the orderly end; a negative one would mean that the receive
  // failed.
  while ((n = client->Receive(buf, sizeof buf)) > 0) {
  }
  EXPECT_EQ(n, 0);
}

// Frames go out at once while the socket takes them; once it blocks part way
// through one, its rest and the frames after it wait in the queue until the
// sender has drained it, and the client still gets each frame whole, once, in
// order. With the queue drained, frames go out at once again.
TEST_F(ServerTest, AClientWhoseSocketBlocksMidwayGetsEveryFrameInOrder) {
  std::unique_ptr<platform::TcpConnection> client;
  std::shared_ptr<TcpServerConnection> conn;
  ASSERT_NO_FATAL_FAILURE(Connect(client, conn));
  const ConnId id = Add(conn, 1);

  // Builds the same frame for the same number each time, so the receiving side can rebuild what it
  // expects instead of storing it. Length and letter vary with the number: frame 0 carries 16000
  // times 'a', frame 8 carries 16001 times 'i'. A frame cut short or spliced with its neighbour
  // therefore does not compare equal.
  auto frame = [](int i) {
    Json::Value m = NqsNewMessage(NQS_MSG_VERSION, 1);
    m[NQS_KEY_CNT] = i;
    m[NQS_KEY_UUID] = std::string(16000 + i % 7, static_cast<char>('a' + i % 26));
    return NqsFrameMessage(m);
  };
  int n = 0;
  QueueResult r = QueueResult::kSent;
  for (; r == QueueResult::kSent; ++n) {
    ASSERT_LT(n, 20000) << "the socket never blocked";
    r = conn->Queue(frame(n), id);
  }
  ASSERT_EQ(r, QueueResult::kQueued);
  // The count includes the frame that blocked, so more than 1 means that at least one frame went
  // out directly before it.
  ASSERT_GT(n, 1);
  // Queued behind the rest, or sent at once if the sender has drained it already.
  for (const int last = n + 20; n < last; ++n) {
    r = conn->Queue(frame(n), id);
    ASSERT_TRUE(r == QueueResult::kQueued || r == QueueResult::kSent);
  }

  client->SetReceiveTimeout(20000);
  // Receives do not line up with frames: one may end in the middle of a frame, and the deframer
  // keeps that part until the next feed.
  NqsDeframer deframer;
  std::vector<char> buf(1 << 16);
  int next = 0;
  while (next < n) {
    const long got = client->Receive(buf.data(), buf.size());
    ASSERT_GT(got, 0) << "after " << next << " of " << n << " frames";
    const NqsDeframer::Result res = deframer.Feed(buf.data(), static_cast<std::size_t>(got));
    ASSERT_EQ(res.malformed, 0);
    ASSERT_EQ(res.oversized, 0);
    for (const Json::Value& m : res.messages) {
      ASSERT_EQ(m[NQS_KEY_CNT].asInt(), next);
      // The number alone would let damaged filler pass. Framing the parsed message again and
      // comparing it with the rebuilt frame covers the whole content.
      ASSERT_EQ(NqsFrameMessage(m), frame(next));
      ++next;
    }
  }
  // No leftover bytes, so nothing such as a half-repeated frame follows the last one.
  EXPECT_EQ(deframer.Pending(), 0u);
  // The client may have read everything before the sender has finished with its queue, and a frame
  // queued in that gap could still give kQueued. The argument is a point on the tick clock, not a
  // duration.
  EXPECT_TRUE(conn->WaitSent(platform::TickCount32() + 20000));
  EXPECT_EQ(conn->Queue(frame(n), id), QueueResult::kSent);
  EXPECT_TRUE(Present(id));
}

// ---------------------------------------------------------------------------
// Registration through the dispatcher.

struct RegCase {
  const char* text;
  int peerKind;        // 0 unknown peer, 1 the tray program, 2 this process
  int expectedReply;   // ACTION_STATUS, or 99 for no reply
  int expectedType;    // registered type afterwards, -1 removed
};

TEST_F(ServerTest, RegistrationTable) {
  // A reply of 99 with type 254 means that the message had no effect: no answer, still
  // unidentified, still open. A reply of -3 with type -1 means answered and then removed. So a
  // tray registration from the wrong peer costs the connection when sent as message 3, but is
  // merely ignored as message 2.
  const RegCase cases[] = {
      {"{\"SERVER_MSG\":3,\"CLIENT_TYPE\":1}", 0, 0, 1},
      {"{\"SERVER_MSG\":3,\"CLIENT_TYPE\":7}", 1, 0, 7},
      {"{\"SERVER_MSG\":3,\"CLIENT_TYPE\":7}", 0, -3, -1},
      {"{\"SERVER_MSG\":3,\"CLIENT_TYPE\":5}", 1, -3, -1},  // the tray program is no module
      {"{\"SERVER_MSG\":3,\"CLIENT_TYPE\":8}", 2, 0, 8},
      {"{\"SERVER_MSG\":3,\"CLIENT_TYPE\":8}", 1, -3, -1},
      {"{\"SERVER_MSG\":3,\"CLIENT_TYPE\":9}", 0, 99, 254},
      {"{\"SERVER_MSG\":3,\"CLIENT_TYPE\":-1}", 0, 99, 254},
      {"{\"SERVER_MSG\":3,\"CLIENT_TYPE\":\"1\"}", 0, 99, 254},   // malformed: dropped
      {"{\"SERVER_MSG\":\"3\",\"CLIENT_TYPE\":1}", 0, 99, 254},   // malformed: dropped
      {"{\"SERVER_MSG\":3,\"CLIENT_TYPE\":0}", 0, 0, 0},
      {"{\"SERVER_MSG\":2,\"CLIENT_TYPE\":2}", 0, 99, 2},         // 2 registers without a reply
      {"{\"SERVER_MSG\":2,\"CLIENT_TYPE\":7}", 0, 99, 254},       // ... but not a protected role
      {"{\"CLIENT_TYPE\":1}", 0, 99, 254},                        // number 0: ignored
  };
  for (const RegCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto conn = std::make_shared<FakeConn>();
    // For the tray role the program's path decides, so any pid other than 0 will do. Role 8 is
    // tied to this very process and needs its real id.
    if (c.peerKind == 1) {
      conn->pid = 4242;
      conn->program = platform::InstallDir() / "NOVIQTray";
    } else if (c.peerKind == 2) {
      conn->pid = platform::CurrentProcessId();
      conn->program = platform::CurrentProgramPath();
    }
    const ConnId id = Add(conn);
    // Feeding the text here also shows that a complete object is handed out without a closing zero
    // byte. Nothing stays pending after it, so the same deframer can read the reply.
    NqsDeframer d;
    auto r = d.Feed(std::string(c.text));
    ASSERT_EQ(r.messages.size(), 1u);
    DispatchClientMessage(r.messages[0], id);
    const auto sent = conn->Sent();
    if (c.expectedReply == 99) {
      EXPECT_TRUE(sent.empty());
    } else {
      ASSERT_EQ(sent.size(), 1u);
      auto reply = d.Feed(sent[0]);
      ASSERT_EQ(reply.messages.size(), 1u);
      EXPECT_EQ(reply.messages[0]["SERVER_MSG"].asInt(), 4);
      EXPECT_EQ(reply.messages[0]["ACTION_STATUS"].asInt(), c.expectedReply);
    }
    if (c.expectedType < 0) {
      EXPECT_FALSE(Present(id));
      EXPECT_EQ(conn->closes, 1);
    } else {
      EXPECT_EQ(TypeOf(id), c.expectedType);
      EXPECT_EQ(conn->closes, 0);
    }
    // A type can be full, as the second tray in the next test shows, so a client left over from
    // one row could change the answer of a later one.
    CM lock(g_csClients);
    ClientManage::ClearAll();
  }
}

TEST_F(ServerTest, RegistrationResultsAndWake) {
  auto tray = std::make_shared<FakeConn>();
  tray->pid = 4242;
  tray->program = platform::InstallDir() / "NOVIQTray";
  const ConnId id = Add(tray);
  // Cleared after the client was added, so that a signal seen below comes from the registration.
  g_WakeupMainLoop.load()->Reset();
  const Json::Value reg = NqsNewMessage(NQS_MSG_NOTICE_CLIENT_TYPE, 7);
  DispatchClientMessage(reg, id);
  EXPECT_EQ(g_WakeupMainLoop.load()->Wait(0), WAIT_OBJECT_0);
  uint32_t control = 0;
  {
    CM lock(g_csClients);
    ASSERT_EQ(ClientManage::GetClientControl(id, 7, &control), 0);
  }
  // The client did not ask for this bit; registering as the tray set it. The mask leaves the other
  // control bits open.
  EXPECT_EQ(control & NQS_CONTROL_NO_WEAVE_BROADCAST, NQS_CONTROL_NO_WEAVE_BROADCAST);
  // The same type again: 1, and no wake.
  g_WakeupMainLoop.load()->Reset();
  DispatchClientMessage(reg, id);
  EXPECT_EQ(g_WakeupMainLoop.load()->Wait(0), WAIT_TIMEOUT);
  const auto sent = tray->Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], std::string("{\"ACTION_STATUS\":1,\"CLIENT_TYPE\":7,\"SERVER_MSG\":4}\n") + '\0');
  // A second tray program while one is registered: the type is full.
  auto second = std::make_shared<FakeConn>();
  // It is the same program as the first, so the peer check passes and the -3 comes from the
  // occupied type, not from who is asking.
  second->pid = 4343;
  second->program = tray->program;
  const ConnId id2 = Add(second);
  DispatchClientMessage(reg, id2);
  EXPECT_FALSE(Present(id2));
  ASSERT_EQ(second->Sent().size(), 1u);
  EXPECT_NE(second->Sent()[0].find("\"ACTION_STATUS\":-3"), std::string::npos);
}

// ---------------------------------------------------------------------------

TEST(PeerCheck, ProtectedRolesTable) {
  const fs::path inst = "/opt/noviq";
  // The rows fix these rules. Type 7 must lie directly in the install directory, with its name
  // matched regardless of case and with or without ".exe". Type 5 accepts certain names there and
  // anything below DualCamera, compared by whole path components after ".." is resolved:
  // DualCamera/../NOVIQTray becomes NOVIQTray and fails, and DualCameraX is another directory.
  // Types 0, 1 and 6 pass even from places or peers that tell nothing.
  struct Case {
    int type;
    const char* program;
    uint32_t pid;
    bool allowed;
  } cases[] = {
      {7, "/opt/noviq/NOVIQTray", 10, true},
      {7, "/opt/noviq/NOVIQTray.exe", 10, true},
      {7, "/opt/noviq/noviqtray", 10, true},
      {7, "/opt/other/NOVIQTray", 10, false},
      {7, "/opt/noviq/sub/NOVIQTray", 10, false},
      {7, "/opt/noviq/NOVIQVaru", 10, false},
      {7, "/opt/noviq/NOVIQTrayX", 10, false},
      {7, "", 10, false},
      {5, "/opt/noviq/NOVIQVaru", 10, true},
      {5, "/opt/noviq/NOVIQETTQEyetrack", 10, true},
      {5, "/opt/noviq/NOVIQETDualCamera_Medical.exe", 10, true},
      {5, "/opt/noviq/NOVIQETTalvaneUDP", 10, true},
      {5, "/opt/noviq/NOVIQETOpalis", 10, true},
      {5, "/opt/noviq/DualCamera/FeatureExtraction", 10, true},
      {5, "/opt/noviq/DualCamera/bin/player", 10, true},
      {5, "/opt/noviq/DualCamera/../NOVIQTray", 10, false},
      {5, "/opt/noviq/DualCameraX/player", 10, false},
      {5, "/opt/noviq/NOVIQTray", 10, false},
      {5, "/tmp/NOVIQVaru", 10, false},
      {8, "/opt/noviq/NOVIQService", 99, true},
      {8, "/opt/noviq/NOVIQService", 10, false},
      {8, "", 0, false},
      {0, "", 0, true},
      {1, "/tmp/anything", 10, true},
      {6, "", 0, true},
  };
  for (const Case& c : cases) {
    // The last argument is the service's own process id, here 99. That is why type 8 passes with
    // pid 99 and fails with pid 10 for the same program.
    EXPECT_EQ(IsTrustedPeerForType(c.type, c.program, c.pid, inst, 99), c.allowed)
        << c.type << " " << c.program << " " << c.pid;
  }
}

// ---------------------------------------------------------------------------
// The receive thread over a real socket.

class ClientThreadTest : public ServerTest {
 protected:
  // Each test calls this first. The slot is added before the thread starts, because the thread is
  // given the id and the messages it dispatches look that slot up.
  void Start() {
    listener_ = platform::TcpListener::Listen(0, 4);
    ASSERT_TRUE(listener_);
    client_ = platform::ConnectTcp("127.0.0.1", listener_->Port());
    ASSERT_TRUE(client_);
    client_->SetReceiveTimeout(3000);
    conn_ = std::make_shared<TcpServerConnection>(listener_->Accept());
    id_ = Add(conn_);
    // The thread gets its own copy of the shared pointer, so it keeps the connection alive however
    // long the fixture or the table holds theirs.
    thread_ = std::thread(ClientThread, id_, conn_);
  }
  void TearDown() override {
    // The thread ends once its peer is gone.
    client_.reset();
    // Destroying a thread that is still joinable ends the whole program. The test for it covers a
    // Start() that failed before the thread was made.
    if (thread_.joinable()) thread_.join();
    conn_.reset();
    // Comes after the join, so the thread no longer uses the table while it is emptied.
    ServerTest::TearDown();
  }
  // Next complete message from the service, or a null value after the time-out.
  Json::Value Next() {
    char buf[4096];
    for (;;) {
      // One receive may bring several messages or only part of one. Extra messages wait here and
      // are handed out in order of arrival, one per call; an unfinished one stays in the deframer.
      if (!pending_.empty()) {
        Json::Value v = pending_.front();
        pending_.erase(pending_.begin());
        return v;
      }
      const long n = client_->Receive(buf, sizeof buf);
      // Also taken when the service has closed the connection. Number fields of a null value read
      // as 0, so a missing message shows up as a failed comparison.
      if (n <= 0) return Json::Value();
      for (auto& m : deframer_.Feed(buf, static_cast<std::size_t>(n)).messages) pending_.push_back(m);
    }
  }
  void Send(const std::string& bytes) {
    ASSERT_EQ(client_->Send(bytes.data(), bytes.size()), static_cast<long>(bytes.size()));
  }
  // The removal happens on another thread, so it is polled up to 300 times at 10 ms, about 3
  // seconds. The final look decides, so a removal during the last sleep still counts.
  bool WaitGone(ConnId id) {
    for (int i = 0; i < 300 && Present(id); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !Present(id);
  }

  std::unique_ptr<platform::TcpListener> listener_;
  std::unique_ptr<platform::TcpConnection> client_;
  std::shared_ptr<TcpServerConnection> conn_;
  std::thread thread_;
  ConnId id_{};
  NqsDeframer deframer_;
  std::vector<Json::Value> pending_;
};

TEST_F(ClientThreadTest, GreetsAndServesASplitRegistration) {
  Start();
  char greeting[64];
  // Read raw instead of through Next() to compare the exact bytes; the room for 64 would show
  // anything sent along after the 35.
  const long n = client_->Receive(greeting, sizeof greeting);
  ASSERT_EQ(n, 35);
  EXPECT_EQ(std::string(greeting, 35), std::string(NqsGreetingFrame()));
  const std::string reg = NqsFrameMessage(NqsNewMessage(NQS_MSG_NOTICE_CLIENT_TYPE, 1));
  // The first 10 bytes are no complete object. The pause lets them arrive in a receive of their
  // own, so the rest has to be joined to what was kept.
  Send(reg.substr(0, 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Send(reg.substr(10));
  const Json::Value reply = Next();
  EXPECT_EQ(reply["SERVER_MSG"].asInt(), 4);
  EXPECT_EQ(reply["ACTION_STATUS"].asInt(), 0);
}

TEST_F(ClientThreadTest, ConnectionSurvivesJunkAndOversizedInput) {
  Start();
  // Put together in pieces because a zero byte within one literal would end it. The pieces are
  // plain text, an object cut short, an array where an object is due, a type of the wrong kind and
  // a message that is too long.
  std::string junk = std::string("not json") + '\0' + "{\"SERVER_MSG\":" + '\0' + "[1,2]" + '\0';
  junk += "{\"SERVER_MSG\":3,\"CLIENT_TYPE\":\"x\"}";
  junk += '\0';
  junk += "{\"SERVER_MSG\":3,\"VALUE\":\"" + std::string(70000, 'v') + "\"}";
  junk += '\0';
  Send(junk);
  Send(NqsFrameMessage(NqsNewMessage(NQS_MSG_NOTICE_CLIENT_TYPE, 2)));
  Json::Value reply = Next();  // greeting
  EXPECT_EQ(reply["SERVER_MSG"].asInt(), 1);
  // No junk message was answered: what follows the greeting is already the reply to the valid
  // registration.
  reply = Next();
  EXPECT_EQ(reply["SERVER_MSG"].asInt(), 4);
  EXPECT_EQ(reply["CLIENT_TYPE"].asInt(), 2);
  EXPECT_EQ(TypeOf(id_), 2);
}

TEST_F(ClientThreadTest, NestingTooDeepForTheReaderIsDroppedAndTheNextMessageServed) {
  Start();
  // The JSON reader refuses such nesting by throwing; the thread must go on.
  const std::string deep = "{\"SERVER_MSG\":3,\"X\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
  // The brackets balance and the text is only about 10 KB, so it is the depth that gets it
  // dropped, not an unfinished object or the length.
  Send(deep + '\0' + NqsFrameMessage(NqsNewMessage(NQS_MSG_NOTICE_CLIENT_TYPE, 3)));
  EXPECT_EQ(Next()["SERVER_MSG"].asInt(), 1);  // greeting
  const Json::Value reply = Next();
  EXPECT_EQ(reply["SERVER_MSG"].asInt(), 4);
  EXPECT_EQ(reply["CLIENT_TYPE"].asInt(), 3);
  EXPECT_EQ(TypeOf(id_), 3);
}

TEST_F(ClientThreadTest, ClosedPeerFreesItsSlot) {
  Start();
  Next();  // greeting
  client_->Close();
  EXPECT_TRUE(WaitGone(id_));
}

TEST_F(ClientThreadTest, RemovedConnectionEndsItsThreadWithoutTouchingANewerSlot) {
  Start();
  Next();
  const ConnId old = id_;
  {
    CM lock(g_csClients);
    ClientManage::DeleteClientInfo(old);  // as a failed send or a -3 would
  }
  // The old thread wakes (its socket was shut down) and must leave the new slot alone.
  auto other = std::make_shared<FakeConn>();
  // Added right after the deletion, so it can take the place just freed; the id is what tells the
  // two clients apart.
  const ConnId newer = Add(other, 1);
  char buf[16];
  EXPECT_EQ(client_->Receive(buf, sizeof buf), 0);  // the service closed its side
  // That something does not happen cannot be waited for, so the old thread simply gets time to
  // finish its clean-up before the new client is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(Present(newer));
  EXPECT_EQ(other->closes, 0);
}

// Replies keep their order, and a removed slot's queue is sent before its
// socket closes (the refused registration's answer, then the close).
TEST_F(ClientThreadTest, AnswerBeforeTheCloseOfARefusedRegistration) {
  Start();
  EXPECT_EQ(Next()["SERVER_MSG"].asInt(), 1);  // greeting
  // Type 0 takes one client, and it is taken: refused with -3.
  Add(std::make_shared<FakeConn>(), 0);
  Send(NqsFrameMessage(NqsNewMessage(NQS_MSG_NOTICE_CLIENT_TYPE, 0)));
  const Json::Value reply = Next();
  EXPECT_EQ(reply["SERVER_MSG"].asInt(), 4);
  EXPECT_EQ(reply["ACTION_STATUS"].asInt(), -3);
  EXPECT_TRUE(WaitGone(id_));
  char buf[16];
  // The end of the stream comes after the whole reply. Had the close thrown the queue away, Next()
  // would have given a null value, whose status reads 0 and not -3.
  EXPECT_EQ(client_->Receive(buf, sizeof buf), 0);
}

}  // namespace
