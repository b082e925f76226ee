/*
 * Tests the path from an eye sample to the weave broadcast, together with mode replies and the XYZ
 * backup, against the process-wide state the service itself uses. Some tests dispatch messages to
 * a running BroardcastThread and wait for the peers' frames; others call WeavingBroadcast on the
 * test's own thread, so its effects are complete when it returns. A stub device stands behind the
 * ready check and the refresh: the first can hold the thread in the middle of a job, the second
 * records what the display would get. The fixture resets the shared state before each test and
 * joins the thread before it takes the stubs away.
 */
#include "core/broadcast.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/dispatcher.h"
#include "core/dispatcher_cases.h"
#include "core/state_store.h"
#include "core/tests/road_test_util.h"
#include "display/display_registry.h"
#include "display/weaving/eyetrack_options.h"
#include "display/tests/display_test_util.h"
#include "display/weaving/weave_params.h"
#include "grispen/grispen.h"
#include "platform/socket.h"

using namespace roadtest;

namespace {

using CM = std::lock_guard<CritSec>;

std::atomic<int> g_ready{1};
std::atomic<bool> g_holdReady{false};  // the ready check waits while set
// Spins on the broadcast thread while g_holdReady is set, which keeps that thread inside one job
// while a test queues more work behind it. Clear the flag before StopThread, because a thread
// spinning here never gets to its quit and the join would not return.
int TestReady() {
  while (g_holdReady.load()) std::this_thread::yield();
  return g_ready.load();
}

// Guards g_refreshes: RecordRefresh appends from the broadcast thread while the test thread reads,
// so readers go through Refreshes, which hands out a copy.
std::mutex g_refreshLock;
std::vector<IwdtData> g_refreshes;
int RecordRefresh(const IwdtData* v) {
  std::lock_guard<std::mutex> lock(g_refreshLock);
  g_refreshes.push_back(*v);
  return 0;
}
std::vector<IwdtData> Refreshes() {
  std::lock_guard<std::mutex> lock(g_refreshLock);
  return g_refreshes;
}

void SetMode(uint32_t mode) {
  CM lock(g_csBroadcast);
  g_BroadcastMode = mode;
}

// Puts a face into the shared state directly, without a module message, for tests that call
// WeavingBroadcast themselves. With faceNum 0 the coordinates of the previous face stay in place
// and only the count and the face state change.
void SetFace(int faceNum, float lx, float ly, float lz, float rx, float ry, float rz) {
  {
    CM lock(g_csFaceData);
    g_FaceData.FACENUM = faceNum;
    if (faceNum > 0) {
      g_FaceData.LX = lx;
      g_FaceData.LY = ly;
      g_FaceData.LZ = lz;
      g_FaceData.RX = rx;
      g_FaceData.RY = ry;
      g_FaceData.RZ = rz;
      // The midpoint of both eyes: for the centred viewer -30 and 30 give MX 0, while MY stays 10
      // and MZ 600.
      g_FaceData.MX = (lx + rx) / 2;
      g_FaceData.MY = (ly + ry) / 2;
      g_FaceData.MZ = (lz + rz) / 2;
      g_FaceData.FX = -5;
      g_FaceData.FY = 7;
    }
  }
  CM lock(g_csRuntime);
  // WeavingBroadcast takes this state and leaves 0 behind, so a test has to call SetFace again
  // before every further broadcast it wants.
  g_RuntimeState.faceState = faceNum > 0 ? 2 : 1;
}

// The centred viewer of the Morlen Tobii worked example.
void CentredViewer() { SetFace(1, -30, 10, 600, 30, 10, 600); }

// Golden values of that example.
constexpr double kView = 11.33953, kPitch = 4.802202, kSlant = -0.775824;

// Gives every test the same start: an empty client table, fresh samples and counters, the platform
// selection the golden values belong to, and the stub device. The tests share globals, so anything
// a new test changes beyond these must be put back here or in TearDown.
class BroadcastTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CreateStateEvents();
    {
      CM lock(g_csClients);
      ClientManage::ClearAll();
    }
    ResetFaceData();
    ResetWeaveSamples();
    ResetWeaveResult();
    ResetRuntimeState();
    ResetEyetrackOptions();
    {
      CM lock(g_csEtOptions);
      g_EtOptions.faceWidthCoefficient = 1.0;
    }
    {
      CM lock(g_csPlatform);
      g_PlatformSelection.curPlatformIdx = 1;  // Morlen with the Tobii module
      g_PlatformSelection.curEyeTrackIdx = 1;
      g_PlatformSelection.deviceFlags = 0;
    }
    SetWeaveBlocked(0);
    WeaveParams m{};
    FillMorlenDefaults(m);
    // Value-initialised, so a field that is not copied from the defaults below is zero and not
    // left over from an earlier test.
    WeaveParamsEx ex{};
    ex.pitch = m.pitch;
    ex.slant = m.slant;
    ex.kpf = m.kpf;
    ex.centerView = m.centerView;
    ex.period = m.period;
    ex.cameraX = m.cameraX;
    ex.cameraY = m.cameraY;
    ex.faceWidth = m.faceWidth;
    CC_Morlen_Tobii::Init();
    CC_Morlen_Tobii::SetParams(ex);
    // Mode 2 is the one whose broadcasts carry the slant, pitch and view texts, which the
    // golden-value and burst tests read.
    SetMode(2);
    g_ready = 1;
    g_holdReady = false;
    {
      std::lock_guard<std::mutex> lock(g_refreshLock);
      g_refreshes.clear();
    }
    SetBroadcastDevice({TestReady, RecordRefresh});
    GrispenSetHandTrackText(nullptr);
    g_IwdtValues = IwdtData{};
  }
  void TearDown() override {
    // The thread has to be gone first: a job still running could otherwise call the device stubs
    // or walk the client table while both are being cleared.
    StopThread();
    SetBroadcastDevice({nullptr, nullptr});
    SetMode(1);
    GrispenSetHandTrackText(nullptr);
    CM lock(g_csClients);
    ClientManage::ClearAll();
  }

  void StartThread() {
    // Posting fails until the thread has announced its id, so the loop below waits for that; a
    // sample dispatched earlier could be lost and the test would wait for its broadcast in vain.
    thread_ = std::thread(BroardcastThread);
    while (GetBroadcastThreadId() == 0) std::this_thread::yield();
  }
  void StopThread() {
    // Makes a second call harmless: several tests stop the thread themselves to freeze the
    // results, and TearDown calls this again.
    if (!thread_.joinable()) return;
    StopBroadcastThread();
    thread_.join();
  }

  // An identified client whose eye-tracking request is `request`.
  static Peer Requester(int type, int request, uint32_t control = 0) {
    Peer p = AddPeer(type);
    CM lock(g_csClients);
    ClientManage::SetEyeTrackRequest(p.id, type, request);
    if (control != 0) ClientManage::SetClientControl(p.id, type, control);
    return p;
  }

  std::thread thread_;
};

// Picks out the weave broadcasts only, in order of arrival, so that other messages to the same
// peer do not disturb the counts.
std::vector<Json::Value> Broadcasts(const Peer& p) {
  std::vector<Json::Value> out;
  for (const Json::Value& m : p.conn->Received()) {
    if (m[NQS_KEY_SERVER_MSG].asInt() == NQS_MSG_WEAVE_BROADCAST) out.push_back(m);
  }
  return out;
}

// Slant, pitch and view travel as text in the message, so they are parsed before a numeric
// comparison.
double Num(const Json::Value& text) { return std::strtod(text.asCString(), nullptr); }

// ---- the whole road: eye data in, weave broadcast out ----

TEST_F(BroadcastTest, EyeDataReachesEveryQualifyingClientWithTheGoldenValues) {
  StartThread();
  Peer module = AddPeer(5);
  Peer app = Requester(1, 1);
  Peer keeper = Requester(8, 1);                        // the keep-eye-tracking client gets it
  Peer tray = Requester(7, 1, NQS_CONTROL_NO_WEAVE_BROADCAST);
  Peer notAsked = Requester(2, 0);
  Peer optedOut = Requester(3, 1, NQS_CONTROL_NO_WEAVE_BROADCAST);
  Peer unidentified = AddPeer(-1);
  Peer last = Requester(1, 1);                          // the job reaches it last
  {
    CM lock(g_csClients);
    ClientManage::SetEyeTrackRequest(module.id, 5, 1);  // the module never counts
  }
  GrispenSetHandTrackText("H1");

  DispatchClientMessage(EyeData(5, 1, -30, 10, 600, 30, 10, 600), module.id);
  // One wait is enough for all peers: the job goes through the table in order, so once the last
  // one has its frame the others were either served or passed over. That lets the checks below
  // prove that a peer got nothing without sleeping.
  ASSERT_TRUE(last.conn->WaitCount(1));
  for (const Peer* p : {&tray, &notAsked, &optedOut, &unidentified, &module}) {
    EXPECT_TRUE(Broadcasts(*p).empty());
  }
  for (const Peer* p : {&app, &keeper}) {
    ASSERT_EQ(Broadcasts(*p).size(), 1u);
    const Json::Value m = Broadcasts(*p)[0];
    EXPECT_EQ(m[NQS_KEY_CLIENT_TYPE].asInt(), 255);
    EXPECT_EQ(m[NQS_KEY_FACE_NUM].asInt(), 1);
    EXPECT_NEAR(Num(m[NQS_KEY_SLANT]), kSlant, 1e-6);
    EXPECT_NEAR(Num(m[NQS_KEY_PITCH]), kPitch, 1e-6);
    EXPECT_NEAR(Num(m[NQS_KEY_CTVIEW]), kView, 1e-5);
    EXPECT_EQ(m[NQS_KEY_CAMERAX].asString(), "1920");
    EXPECT_EQ(m[NQS_KEY_CAMERAY].asString(), "-40");
    EXPECT_EQ(m[NQS_KEY_LX].asDouble(), -30.0);
    EXPECT_EQ(m[NQS_KEY_FX].asUInt(), 4294967291u);  // -5 as its 32-bit pattern
    EXPECT_EQ(m[NQS_KEY_FY].asUInt(), 7u);
    EXPECT_EQ(m[NQS_KEY_FW].asUInt(), 166u);  // the viewing distance
    EXPECT_EQ(m[NQS_KEY_HT].asString(), "H1");
  }
  // The counter belongs to the broadcast and not to the client, so the first and the last receiver
  // see the same number.
  EXPECT_EQ(Broadcasts(app)[0][NQS_KEY_CNT].asUInt(), Broadcasts(last)[0][NQS_KEY_CNT].asUInt());
  const std::vector<IwdtData> r = Refreshes();
  // Read without a further wait, so it relies on the job refreshing the device before it sends to
  // the clients.
  ASSERT_EQ(r.size(), 1u);
  EXPECT_FLOAT_EQ(r[0].slant, static_cast<float>(kSlant));
  EXPECT_FLOAT_EQ(r[0].pitch, static_cast<float>(kPitch));
  EXPECT_NEAR(r[0].view, kView, 1e-5);
}

TEST_F(BroadcastTest, AFaceLessSampleSendsFaceNumZeroWithThePreviousValuesAndNoRefresh) {
  StartThread();
  Peer module = AddPeer(5);
  Peer app = Requester(1, 1);
  DispatchClientMessage(EyeData(5, 1, -30, 10, 600, 30, 10, 600), module.id);
  ASSERT_TRUE(app.conn->WaitCount(1));
  // The 99s are there to be noticed: LX must still read -30 in the second broadcast, which shows
  // that coordinates of a sample without a face are not taken over.
  DispatchClientMessage(EyeData(5, 0, 99, 99, 99, 99, 99, 99), module.id);
  ASSERT_TRUE(app.conn->WaitCount(2));
  const std::vector<Json::Value> b = Broadcasts(app);
  EXPECT_EQ(b[1][NQS_KEY_FACE_NUM].asInt(), 0);
  for (const char* key : {NQS_KEY_SLANT, NQS_KEY_PITCH, NQS_KEY_CTVIEW, NQS_KEY_LX, NQS_KEY_FW}) {
    EXPECT_EQ(b[1][key], b[0][key]) << key;
  }
  EXPECT_EQ(b[1][NQS_KEY_CNT].asUInt(), b[0][NQS_KEY_CNT].asUInt() + 1);
  EXPECT_EQ(Refreshes().size(), 1u);
}

// A burst that arrives while the broadcast thread is held: sample i carries its
// index in FY and its own left eye position.
Json::Value BurstSample(int i) {
  // Only the left eye moves, one unit per sample: sample 0 has LX -30 and sample 39 has LX 9. Each
  // sample therefore gets its own view phase, and mixing the values of two samples shows up.
  Json::Value m = EyeData(5, 1, -30.0f + static_cast<float>(i), 10, 600, 30, 10, 600);
  m[NQS_KEY_FY] = i;
  return m;
}

TEST_F(BroadcastTest, ABurstBehindAHeldThreadIsBroadcastOncePerSampleInOrderWithItsOwnValues) {
  StartThread();
  Peer module = AddPeer(5);
  Peer app = Requester(1, 1);
  // Set before the first sample, so the first job stops in the ready check and the rest of the
  // burst piles up behind it.
  g_holdReady = true;
  constexpr int kSamples = 40;
  for (int i = 0; i < kSamples; ++i) DispatchClientMessage(BurstSample(i), module.id);
  const uint64_t skipped = GetSkippedWeaveSamples();
  g_holdReady = false;
  ASSERT_TRUE(app.conn->WaitCount(kSamples));
  // With the thread joined no frame can still arrive, so the exact count below would also expose a
  // sample sent twice.
  StopThread();
  const std::vector<Json::Value> b = Broadcasts(app);
  ASSERT_EQ(b.size(), static_cast<std::size_t>(kSamples));
  for (int i = 0; i < kSamples; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(b[i][NQS_KEY_FY].asInt(), i);
    EXPECT_EQ(b[i][NQS_KEY_LX].asDouble(), -30.0 + i);
    EXPECT_EQ(b[i][NQS_KEY_FACE_NUM].asInt(), 1);
    if (i > 0) {
      EXPECT_EQ(b[i][NQS_KEY_CNT].asUInt(), b[i - 1][NQS_KEY_CNT].asUInt() + 1);
      // The view phase follows the eyes: each sample has its own.
      EXPECT_NE(b[i][NQS_KEY_CTVIEW], b[i - 1][NQS_KEY_CTVIEW]);
    }
  }
  EXPECT_EQ(GetSkippedWeaveSamples(), skipped);
  // The display shows the newest sample; the burst needs no refresh per sample.
  const std::vector<IwdtData> r = Refreshes();
  ASSERT_GE(r.size(), 1u);
  EXPECT_LT(r.size(), static_cast<std::size_t>(kSamples));
  EXPECT_NEAR(r.back().view, Num(b.back()[NQS_KEY_CTVIEW]), 1e-5);
}

TEST_F(BroadcastTest, BeyondTheRingTheOldestWaitingSamplesAreSkippedAndCountedNeverSentTwice) {
  StartThread();
  Peer module = AddPeer(5);
  Peer app = Requester(1, 1);
  g_holdReady = true;
  DispatchClientMessage(BurstSample(0), module.id);  // its job holds the thread
  // Wait until that job took sample 0, so that the ring holds only the rest.
  while (GetRuntimeState().faceState != 0) std::this_thread::yield();
  // Taken before the burst, so the difference at the end counts the samples this burst lost.
  const uint64_t skipped = GetSkippedWeaveSamples();
  // Overfills the ring by 36, so samples 1 to 36, the oldest waiting ones, must go.
  constexpr int kBurst = WEAVE_SAMPLE_RING + 36;
  for (int i = 1; i <= kBurst; ++i) DispatchClientMessage(BurstSample(i), module.id);
  g_holdReady = false;
  // Sample 0 was already taken by the held job and so does not compete for a place; a full ring
  // follows it.
  const std::size_t expected = 1 + WEAVE_SAMPLE_RING;
  ASSERT_TRUE(app.conn->WaitCount(expected));
  StopThread();
  const std::vector<Json::Value> b = Broadcasts(app);
  ASSERT_EQ(b.size(), expected);
  EXPECT_EQ(b[0][NQS_KEY_FY].asInt(), 0);
  for (std::size_t i = 1; i < b.size(); ++i) {
    // kBurst minus the ring size is 36, so b[1] carries sample 37 and the last broadcast carries
    // sample kBurst, with no gap in between.
    EXPECT_EQ(b[i][NQS_KEY_FY].asInt(), static_cast<int>(kBurst - WEAVE_SAMPLE_RING + i)) << i;
  }
  EXPECT_EQ(GetSkippedWeaveSamples(), skipped + (kBurst - WEAVE_SAMPLE_RING));
}

// One end of a real loopback connection whose server side sits in the table as
// an identified eye-tracking requester.
struct LoopbackClient {
  std::unique_ptr<platform::TcpConnection> client;
  std::shared_ptr<TcpServerConnection> server;
  ConnId id{};
  NqsDeframer deframer;
  // One read can complete several messages; those not yet asked for stay here for the next
  // NextBroadcast call.
  std::vector<Json::Value> pending;

  // The next weave broadcast, or a null value after the time-out.
  Json::Value NextBroadcast() {
    char buf[4096];
    for (;;) {
      while (!pending.empty()) {
        Json::Value v = pending.front();
        pending.erase(pending.begin());
        if (v[NQS_KEY_SERVER_MSG].asInt() == NQS_MSG_WEAVE_BROADCAST) return v;
      }
      const long n = client->Receive(buf, sizeof buf);
      // A time-out, a closed peer and an error all end here as a null value, which the caller
      // notices only through its checks on the fields.
      if (n <= 0) return Json::Value();
      for (auto& m : deframer.Feed(buf, static_cast<std::size_t>(n)).messages) pending.push_back(m);
    }
  }
};

// Connecting and accepting on one thread works because the listening socket completes the
// connection in its backlog before Accept is called. No ClientThread is started for the server
// side, so nothing sends a greeting or reads from it.
std::unique_ptr<LoopbackClient> ConnectRequester(platform::TcpListener& listener) {
  auto c = std::make_unique<LoopbackClient>();
  c->client = platform::ConnectTcp("127.0.0.1", listener.Port());
  if (!c->client) return nullptr;
  c->client->SetReceiveTimeout(10000);
  c->server = std::make_shared<TcpServerConnection>(listener.Accept());
  c->id = NewConnId();
  // Held until the return, so the broadcast thread never sees the slot half set up, without its
  // type or its request.
  CM lock(g_csClients);
  ClientManage::AddClientInfo(c->id, c->server);
  ClientManage::SetClientType(c->id, 1);
  ClientManage::SetEyeTrackRequest(c->id, 1, 1);
  return c;
}

bool InTable(ConnId id) {
  CM lock(g_csClients);
  // HasSocket gives 0 when the connection is in the table, hence the comparison.
  return ClientManage::HasSocket(id) == 0;
}

// Lets one client stop reading while three others must get every sample promptly. A full queue is
// refused at once and is not counted as a failed send; the stuck client goes only after its own
// sender has seen three sends time out.
TEST_F(BroadcastTest, AClientThatNeverReadsHoldsUpNobodyAndGoesAfterThreeFailedSends) {
  StartThread();
  auto listener = platform::TcpListener::Listen(0, 8);
  ASSERT_TRUE(listener);
  // The stuck client takes the first slot, so every broadcast meets it first.
  std::unique_ptr<LoopbackClient> stuck = ConnectRequester(*listener);
  ASSERT_TRUE(stuck);
  std::vector<std::unique_ptr<LoopbackClient>> readers;
  for (int i = 0; i < 3; ++i) {
    readers.push_back(ConnectRequester(*listener));
    ASSERT_TRUE(readers.back());
  }
  Peer module = AddPeer(5);
  // Fill the stuck client's socket and queue: its sender now waits on the socket.
  Json::Value big = NqsNewMessage(NQS_MSG_VERSION, 1);
  // Large frames reach the 4 MiB byte bound first: about 69 of them fit into 4194304 bytes, long
  // before the bound of 512 frames matters.
  big[NQS_KEY_UUID] = std::string(60000, 'u');
  int queued = 0;
  while (SendJsonToClient(big, stuck->id, true) == 0) ASSERT_LT(++queued, 10000);
  EXPECT_EQ(SendJsonToClient(big, stuck->id, true), -1);  // over its bound, at once

  constexpr int kSamples = 50;
  for (int i = 0; i < kSamples; ++i) {
    DispatchClientMessage(BurstSample(i), module.id);
    // Each reader must have sample i before sample i + 1 is dispatched, so every delay the stuck
    // client caused would add up over the 50 rounds.
    for (auto& r : readers) {
      const Json::Value b = r->NextBroadcast();
      ASSERT_EQ(b[NQS_KEY_FY].asInt(), i);
      // Also catches a time-out in the first round: a null value reads as FY 0, which equals i,
      // but its LX reads 0 and not -30.
      ASSERT_EQ(b[NQS_KEY_LX].asDouble(), -30.0 + i);
    }
  }
  // Every sample reached the others well within one send time-out of the stuck
  // client, which has not failed three times yet.
  EXPECT_TRUE(InTable(stuck->id));
  // Three time-outs of 1000 ms each remove the client after about three seconds; the loop allows
  // roughly ten before the test gives up.
  for (int i = 0; i < 100 && InTable(stuck->id); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(InTable(stuck->id));
  for (auto& r : readers) EXPECT_TRUE(InTable(r->id));
}

// ---- WeavingBroadcast, step by step ----

TEST_F(BroadcastTest, NotReadyTakesTheFaceStateAndDoesNothingElse) {
  Peer app = Requester(1, 1);
  CentredViewer();
  g_ready = 0;
  const uint32_t cnt = g_WeaveCounter.load();
  // Although the device is not ready the face state is consumed, so the same sample is not
  // broadcast later when the device comes back.
  EXPECT_EQ(WeavingBroadcast(), -1);
  EXPECT_EQ(GetRuntimeState().faceState, 0u);
  EXPECT_TRUE(app.conn->Received().empty());
  EXPECT_TRUE(Refreshes().empty());
  EXPECT_EQ(g_WeaveCounter.load(), cnt);
}

TEST_F(BroadcastTest, BroadcastModesAndTheNoRefreshFlag) {
  struct Case {
    uint32_t mode;
    bool noRefreshFlag;
    bool sent;
    bool texts;
  };
  const Case cases[] = {
      {0, false, false, false},       // off: the device is still refreshed
      {1, false, true, false},
      {2, false, true, true},
      {5, false, true, false},        // above 2 counts as 1
      {0xFFFFFFFFu, false, true, false},
      {2, true, true, true},          // bit 1: no refresh, still a broadcast
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Peer app = Requester(1, 1);
    SetMode(c.mode);
    {
      CM lock(g_csPlatform);
      g_PlatformSelection.deviceFlags = c.noRefreshFlag ? DEVICE_FLAG_NO_REFRESH : 0;
    }
    const std::size_t refreshes = Refreshes().size();
    const uint32_t cnt = g_WeaveCounter.load();
    // Needed in every round, because the broadcast of the round before has taken the face state.
    CentredViewer();
    EXPECT_EQ(WeavingBroadcast(), 0);
    EXPECT_EQ(Refreshes().size(), refreshes + (c.noRefreshFlag ? 0 : 1));
    // The counter moves only when a broadcast is made: mode 0 refreshes the device and leaves it
    // alone.
    EXPECT_EQ(g_WeaveCounter.load(), cnt + (c.sent ? 1 : 0));
    const std::vector<Json::Value> b = Broadcasts(app);
    ASSERT_EQ(b.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      EXPECT_EQ(b[0].isMember(NQS_KEY_SLANT), c.texts);
      EXPECT_EQ(b[0].isMember(NQS_KEY_PITCH), c.texts);
      EXPECT_EQ(b[0].isMember(NQS_KEY_CTVIEW), c.texts);
      EXPECT_EQ(b[0][NQS_KEY_CNT].asUInt(), cnt + 1);
    }
    CM lock(g_csClients);
    ClientManage::DeleteClientInfo(app.id);
  }
}

TEST_F(BroadcastTest, ATransformFailureSendsFaceNumZeroAndRefreshesWithTheLastValues) {
  Peer app = Requester(1, 1);
  CentredViewer();
  ASSERT_EQ(WeavingBroadcast(), 0);
  // Unlike a sample without a face, this one reports a face and fails only in the calculation, so
  // the device is still refreshed, with the values of the broadcast before.
  SetFace(1, -30, 10, 0, 30, 10, 600);  // a zero depth fails the transform
  ASSERT_EQ(WeavingBroadcast(), 0);
  const std::vector<Json::Value> b = Broadcasts(app);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[1][NQS_KEY_FACE_NUM].asInt(), 0);
  EXPECT_EQ(b[1][NQS_KEY_CTVIEW], b[0][NQS_KEY_CTVIEW]);
  const std::vector<IwdtData> r = Refreshes();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(std::memcmp(&r[0], &r[1], sizeof(IwdtData)), 0);
}

TEST_F(BroadcastTest, HandTrackingTextOfOneTo149Characters) {
  Peer app = Requester(1, 1);
  // The cases keep only pointers into these two strings, so both have to live until the loop is
  // done.
  const std::string t149(149, 'h');
  const std::string t150(150, 'h');
  struct Case {
    const char* text;
    bool sent;
  };
  const Case cases[] = {{t149.c_str(), true}, {t150.c_str(), false}, {"", false}, {nullptr, false}, {"x", true}};
  for (const Case& c : cases) {
    GrispenSetHandTrackText(c.text);
    CentredViewer();
    ASSERT_EQ(WeavingBroadcast(), 0);
    // All cases use the same peer and each adds one broadcast, so the newest one belongs to the
    // current case.
    const Json::Value m = Broadcasts(app).back();
    EXPECT_EQ(m.isMember(NQS_KEY_HT), c.sent);
    if (c.sent) {
      EXPECT_EQ(m[NQS_KEY_HT].asString(), c.text);
    }
  }
}

// ---- mode replies ----

TEST_F(BroadcastTest, EveryModeReplyPostedGoesToItsOwnRequester) {
  StartThread();
  Peer a = AddPeer(7);
  Peer b = AddPeer(1);
  // Hold the thread in a weave job so that both replies are queued behind it.
  g_holdReady = true;
  // Neither peer has an eye-tracking request, so this job sends them nothing and each count below
  // covers mode replies alone.
  ASSERT_EQ(PostWeaveBroadcast(), 0);
  SwitchModeRecord ra{};
  ra.replySocket = static_cast<int32_t>(ConnIdValue(a.id));
  ra.clientType = 7;
  ra.option = 2;
  ra.mode = 1;
  ra.focusDepth = 63;
  ra.bypassFilmSwitch = 1;
  ra.status = 1;
  ra.hwMode = 1;
  // Starts from the first record and changes the socket, type, mode, 2D flag and status, so a
  // reply built from the wrong record differs visibly.
  SwitchModeRecord rb = ra;
  rb.replySocket = static_cast<int32_t>(ConnIdValue(b.id));
  rb.clientType = 1;
  rb.mode = 3;
  rb.is2D = 1;
  rb.status = 2;
  ASSERT_EQ(PostModeReply(&ra), 0);
  ASSERT_EQ(PostModeReply(&rb), 0);
  g_holdReady = false;
  ASSERT_TRUE(a.conn->WaitCount(1));
  ASSERT_TRUE(b.conn->WaitCount(1));
  StopThread();
  ASSERT_EQ(a.conn->Received().size(), 1u);
  ASSERT_EQ(b.conn->Received().size(), 1u);
  Json::Value ea = Msg(NQS_MSG_SET_3D_MODE_ACK, 7);
  ea[NQS_KEY_OPTION] = 2;
  ea[NQS_KEY_Y6ENABLE] = 0;
  ea[NQS_KEY_MODE] = 1;
  ea[NQS_KEY_FOCUS_DEPTH] = 63;
  ea[NQS_KEY_IS2D] = 0;
  ea[NQS_KEY_STATUS] = 1;
  // Comparing the whole text also fails on a missing or an extra key, which the field checks on
  // the second reply would not notice.
  EXPECT_EQ(NqsWriteText(a.conn->Received()[0]), NqsWriteText(ea));
  const Json::Value gb = b.conn->Received()[0];
  EXPECT_EQ(gb[NQS_KEY_CLIENT_TYPE].asInt(), 1);
  EXPECT_EQ(gb[NQS_KEY_MODE].asInt(), 3);
  EXPECT_EQ(gb[NQS_KEY_IS2D].asInt(), 1);
  EXPECT_EQ(gb[NQS_KEY_STATUS].asInt(), 2);
}

TEST_F(BroadcastTest, PostsFailWithoutTheThreadAndAfterItsQuit) {
  SwitchModeRecord r{};
  EXPECT_EQ(PostWeaveBroadcast(), -1);
  EXPECT_EQ(PostModeReply(&r), -1);
  EXPECT_EQ(PostModeReply(nullptr), -1);
  EXPECT_EQ(PostXyzBackup(), -1);
  EXPECT_EQ(StopBroadcastThread(), -1);
  StartThread();
  // A result of 0 means only that the quit was posted; the thread id is certain to be 0 again
  // after the join.
  EXPECT_EQ(StopBroadcastThread(), 0);
  thread_.join();
  EXPECT_EQ(GetBroadcastThreadId(), 0u);
  EXPECT_EQ(PostWeaveBroadcast(), -1);
  EXPECT_EQ(PostXyzReload(), -1);
}

// ---- XYZ backup and reload ----

TEST_F(BroadcastTest, XyzBackupHoldsTheBitPatternsAndReloadRefreshesOnlyWithPitchAndSlant) {
  displaytest::TempRegistry reg;
  const char* key = "SOFTWARE\\NOVIQ\\Eyetrack";
  g_IwdtValues = IwdtData{1.0f, 5.0f, -2.0f};  // slant, pitch, view
  BackupWeavingParam();
  char text[64];
  ASSERT_EQ(DisplayRegReadString(key, "XYZ", text, sizeof text), 0);
  // The text holds pitch, slant and view, each as the signed decimal value of its 32-bit float
  // pattern: 5.0 is 0x40A00000 or 1084227584, 1.0 is 0x3F800000 or 1065353216, and -2.0 is
  // 0xC0000000, which is negative as a signed number.
  EXPECT_STREQ(text, "1084227584,1065353216,-1073741824");

  // Cleared so that the values checked next can only have come from the registry.
  g_IwdtValues = IwdtData{};
  ReloadWeavingParam();
  EXPECT_EQ(g_IwdtValues.pitch, 5.0f);
  EXPECT_EQ(g_IwdtValues.slant, 1.0f);
  EXPECT_EQ(g_IwdtValues.view, -2.0f);
  ASSERT_EQ(Refreshes().size(), 1u);
  EXPECT_EQ(Refreshes()[0].view, -2.0f);

  struct Case {
    const char* stored;
    // In struct order, slant first, whereas the stored text begins with pitch.
    IwdtData loaded;
  };
  const Case cases[] = {
      {"0,0,0", {0, 0, 0}},
      {"1084227584,0,1065353216", {0, 5.0f, 1.0f}},  // slant 0: loaded, no refresh
      {"1084227584", {0, 5.0f, 0}},                  // missing numbers count as 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    DisplayRegWriteString(key, "XYZ", c.stored, static_cast<uint32_t>(std::strlen(c.stored)));
    // The nines tell a loaded 0 from a field that was never written.
    g_IwdtValues = IwdtData{9, 9, 9};
    ReloadWeavingParam();
    EXPECT_EQ(g_IwdtValues.slant, c.loaded.slant);
    EXPECT_EQ(g_IwdtValues.pitch, c.loaded.pitch);
    EXPECT_EQ(g_IwdtValues.view, c.loaded.view);
  }
  // A pattern that is no finite number (NaN) is not loaded.
  DisplayRegWriteString(key, "XYZ", "2143289344,1065353216,0", 23);
  // 2143289344 is 0x7FC00000, a quiet NaN in the pitch place. The nine must survive, although the
  // slant and view beside it are valid numbers.
  g_IwdtValues = IwdtData{9, 9, 9};
  ReloadWeavingParam();
  EXPECT_EQ(g_IwdtValues.pitch, 9.0f);
  // Still the one refresh from the first reload: none of the stored texts since then had both a
  // usable pitch and a usable slant.
  EXPECT_EQ(Refreshes().size(), 1u);
}

TEST_F(BroadcastTest, XyzReloadWithoutAValueKeepsTheValues) {
  displaytest::TempRegistry reg;
  g_IwdtValues = IwdtData{1, 2, 3};
  ReloadWeavingParam();
  EXPECT_EQ(g_IwdtValues.pitch, 2.0f);
  EXPECT_TRUE(Refreshes().empty());
}

}  // namespace
