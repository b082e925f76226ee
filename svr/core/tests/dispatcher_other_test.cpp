// The dispatcher's query, forwarding, report, option and exemption cases,
// through DispatchClientMessage with recording connections in the client table.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/protocol.h"
#include "common/registry.h"
#include "core/dispatcher.h"
#include "core/dispatcher_cases.h"
#include "core/state_store.h"
#include "display/device/y6_device.h"
#include "display/tests/display_test_util.h"
#include "display/weaving/eyetrack_options.h"
#include "display/weaving/weave_params.h"
#include "display/weaving/weaving_transform.h"
#include "road_test_util.h"

namespace {

namespace fs = std::filesystem;
using roadtest::AddPeer;
using roadtest::Msg;
using roadtest::Peer;
using Guard = std::lock_guard<CritSec>;

// Gives a test an empty client table and reset global state. A test adds peers, sends messages in
// the name of one of them, and looks at what the peers' connections recorded or at the globals the
// handler changed.
class OtherCasesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearClients();
    ResetSharedState();
    ResetEyetrackOptions();
    ResetWeaveResult();
    ResetPreset3DParams();
  }
  // Empties the table again, so that peers of this test cannot receive messages of the next one.
  void TearDown() override { ClearClients(); }

  static void ClearClients() {
    Guard lock(g_csClients);
    ClientManage::ClearAll();
  }

  // Dispatches msg from peer and gives what each of the peers received.
  static void Send(const Peer& from, const Json::Value& msg) { DispatchClientMessage(msg, from.id); }

  // Returns the newest message a peer got, or null if it got none. The result points into one
  // static value shared by all peers, so the next call that finds a message overwrites it; copy it
  // to keep it longer.
  static const Json::Value* Last(const Peer& p) {
    static Json::Value last;
    const std::vector<Json::Value> got = p.conn->Received();
    if (got.empty()) return nullptr;
    last = got.back();
    return &last;
  }

  // A member, so it exists before SetUp runs and outlives TearDown; ExemptTest also works in its
  // directory.
  displaytest::TempRegistry registry_;
};

// ---- status and information ----

TEST_F(OtherCasesTest, DeviceStatusGoesOnlyToTheTrayAndShowsAnUnknownSerial) {
  Peer tray = AddPeer(CLIENT_TYPE_TRAY);
  Peer app = AddPeer(CLIENT_TYPE_APP1);
  {
    Guard lock(g_csFeatureStatus);
    // The 0xA5 sits in bits 16 to 23 and the 3 in bits 12 to 15.
    g_FeatureStatus = 0x00A53000u;  // support mode 0xA5, Y6 support 3
  }
  // The app claims the tray's type in the message but is registered as another, and gets no
  // answer.
  Send(app, Msg(NQS_MSG_GET_DEVICE_STATUS, CLIENT_TYPE_TRAY));
  EXPECT_TRUE(app.conn->Received().empty());

  Send(tray, Msg(NQS_MSG_GET_DEVICE_STATUS, CLIENT_TYPE_TRAY));
  const Json::Value* r = Last(tray);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ((*r)[NQS_KEY_SERVER_MSG].asInt(), NQS_MSG_DEVICE_STATUS);
  EXPECT_EQ((*r)[NQS_KEY_CLIENT_TYPE].asInt(), CLIENT_TYPE_TRAY);
  // 0xFFFFFFFF, the largest 32-bit value, is what an unknown serial looks like to the tray.
  EXPECT_EQ((*r)[NQS_KEY_SN].asUInt(), 4294967295u);
  EXPECT_EQ((*r)[NQS_KEY_Y6_SUPPORT].asUInt(), 3u);
  EXPECT_EQ((*r)[NQS_KEY_SUPPORT_MODE].asUInt(), 0xA5u);
  // The mode is the low byte of the status, so the two members cannot disagree.
  EXPECT_EQ((*r)[NQS_KEY_Y6_MODE].asUInt(), (*r)[NQS_KEY_Y6_STATUS].asUInt() & 0xFFu);
}

// One request each, the answer's number and the members it must carry.
TEST_F(OtherCasesTest, QueriesAnswerWithTheStatedTypeAndTheirMembers) {
  // Registered as APP2 while the requests claim APP3: the answers carry the claimed type, not the
  // registered one.
  Peer app = AddPeer(CLIENT_TYPE_APP2);
  {
    Guard lock(g_csRuntime);
    // Shows up as 1 in the version answer; the film member, for which nothing is switched on, is
    // 2. The same 1 and 2 stand for yes and no in the status members below.
    g_RuntimeState.moduleRunning = 1;
  }
  {
    Guard lock(g_csStatusWords);
    g_StatusWords.word[SW_STATUS_0] = 0x11223344u;
    g_StatusWords.word[SW_STATUS_1] = 0x0101u;
  }
  {
    Guard lock(g_csPlatformStatus);
    g_PlatformStatus = 1;
  }
  {
    Guard lock(g_csFeatureStatus);
    g_FeatureStatus = 0x1234u;
  }
  // The members are compared one by one, so an answer may carry more than the case lists.
  struct Case {
    int request;
    int answer;
    std::vector<std::pair<const char*, Json::Value>> members;
  };
  const std::vector<Case> cases = {
      {NQS_MSG_GET_VERSION, NQS_MSG_VERSION,
       {{NQS_KEY_NQSERVER_VER, "5.1.x.x"}, {NQS_KEY_PROTOCOL_VER, "3.0.4"}, {NQS_KEY_ON_OFF_EYETRACK, 1},
        {NQS_KEY_ON_OFF_3DFILM, 2}}},
      {NQS_MSG_GET_FEATURES, NQS_MSG_FEATURES, {{NQS_KEY_FEATURE_0, 0x1234}}},
      {NQS_MSG_GET_STATUS_WORDS, NQS_MSG_STATUS_WORDS, {{NQS_KEY_STATUS_0, 0x11223344u}, {NQS_KEY_STATUS_1, 0x0101}}},
      {NQS_MSG_GET_PLATFORM_STATUS, NQS_MSG_PLATFORM_STATUS, {{NQS_KEY_PLATFORM_STATUS, 1}}},
      {NQS_MSG_CHECK_COMPANION_APP, NQS_MSG_COMPANION_APP, {{NQS_KEY_STATUS, 2}}},
      {NQS_MSG_GET_LDC_PATH, NQS_MSG_LDC_PATH, {{NQS_KEY_LDC_FULLPATH, ""}, {NQS_KEY_ACTION_STATUS, 2}}},
      {NQS_MSG_SELECT_PLATFORM, NQS_MSG_SELECT_PLATFORM_ACK, {{NQS_KEY_STATUS, 2}}},
      {NQS_MSG_SELECT_EYETRACK_MODULE, NQS_MSG_SELECT_EYETRACK_MODULE_ACK, {{NQS_KEY_STATUS, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // Taken before sending, so that the check below proves exactly one answer and not a leftover
    // from the case before.
    const std::size_t before = app.conn->Received().size();
    Json::Value msg = Msg(c.request, CLIENT_TYPE_APP3);
    // Sent with all requests for simplicity. The reset state lists no such platform or module, so
    // both select requests end with status 2.
    msg[NQS_KEY_SELECTED_ITEM] = "Morlen";
    Send(app, msg);
    ASSERT_EQ(app.conn->Received().size(), before + 1);
    const Json::Value r = app.conn->Received().back();
    EXPECT_EQ(r[NQS_KEY_SERVER_MSG].asInt(), c.answer);
    EXPECT_EQ(r[NQS_KEY_CLIENT_TYPE].asInt(), CLIENT_TYPE_APP3);
    // Compares the written text because jsoncpp treats a signed 1 and an unsigned 1 as unequal. A
    // missing member is written as null and fails.
    for (const auto& m : c.members) EXPECT_EQ(NqsWriteText(r[m.first]), NqsWriteText(m.second)) << m.first;
  }
}

TEST_F(OtherCasesTest, CompanionAppAndLdcPathComeFromTheRegistry) {
  Peer app = AddPeer(CLIENT_TYPE_APP1);
  const std::string path = "C:\\NOVIQ\\ldc.png";
  // The length leaves out the terminating zero: 3 for the text 2.0.
  ASSERT_EQ(RegWriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brisvale\\BRSV", "version", "2.0", 3), 0);
  ASSERT_EQ(RegWriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ\\DefaultParams", "LDCPath", path.c_str(),
                           static_cast<DWORD>(path.size())),
            0);
  Send(app, Msg(NQS_MSG_CHECK_COMPANION_APP, CLIENT_TYPE_APP1));
  ASSERT_NE(Last(app), nullptr);
  EXPECT_EQ((*Last(app))[NQS_KEY_STATUS].asInt(), 1);
  Send(app, Msg(NQS_MSG_GET_LDC_PATH, CLIENT_TYPE_APP1));
  // No file is created at this path; the answer repeats the registry text and still reports status
  // 1.
  EXPECT_EQ((*Last(app))[NQS_KEY_LDC_FULLPATH].asString(), path);
  EXPECT_EQ((*Last(app))[NQS_KEY_ACTION_STATUS].asInt(), 1);
}

TEST_F(OtherCasesTest, LdcDataGivesTheLoadedImageDimension) {
  Peer app = AddPeer(CLIENT_TYPE_APP1);
  {
    Guard lock(g_csLdcBitmap);
    // Without a mapped view no image counts as loaded: empty name, dimension 0 and status 2.
    g_LdcMapping.view = nullptr;
  }
  Send(app, Msg(NQS_MSG_GET_LDC_DATA, CLIENT_TYPE_APP1));
  ASSERT_NE(Last(app), nullptr);
  EXPECT_EQ((*Last(app))[NQS_KEY_LDC_DATA_NAME], Json::Value(""));
  EXPECT_EQ((*Last(app))[NQS_KEY_LDC_DIMENSION].asUInt(), 0u);
  EXPECT_EQ((*Last(app))[NQS_KEY_ACTION_STATUS].asInt(), 2);

  // No usable file: the 60 x 33 grey image is published.
  ASSERT_EQ(LoadLdcBitmap(nullptr), 0);
  Send(app, Msg(NQS_MSG_GET_LDC_DATA, CLIENT_TYPE_APP1));
  // Width in the upper 16 bits, height in the lower: 60 * 65536 + 33 = 3932193.
  EXPECT_EQ((*Last(app))[NQS_KEY_LDC_DIMENSION].asUInt(), (60u << 16) | 33u);
  // With an image loaded this member is the boolean false and no longer an empty string, so
  // clients meet two JSON types under one key.
  EXPECT_EQ((*Last(app))[NQS_KEY_LDC_DATA_NAME], Json::Value(false));
  EXPECT_EQ((*Last(app))[NQS_KEY_ACTION_STATUS].asInt(), 1);
}

TEST_F(OtherCasesTest, ModuleListNamesTheCurrentModuleEvenWhenThePlatformLacksIt) {
  Peer app = AddPeer(CLIENT_TYPE_APP1);
  {
    Guard lock(g_csPlatform);
    PlatformSelection& p = g_PlatformSelection;
    // Two lists are in play: the modules the platform supports, and the longer list of modules
    // that the current index refers to.
    p.supportedEyeTrackNum = 1;
    std::snprintf(p.supportedEyeTrackNames[0], STATE_NAME_LEN, "%s", "Tobii");
    p.eyeTrackNum = 3;
    std::snprintf(p.eyeTrackNames[2], STATE_NAME_LEN, "%s", "DualCamera");
    // Index 2 means DualCamera in the longer list; the supported list has a single entry, so using
    // the index there would run past its count.
    p.curEyeTrackIdx = 2;
    p.platformNum = 2;
    std::snprintf(p.platformNames[0], STATE_NAME_LEN, "%s", "Norlund");
    std::snprintf(p.platformNames[1], STATE_NAME_LEN, "%s", "Morlen");
    p.curPlatformIdx = 1;
  }
  Send(app, Msg(NQS_MSG_GET_EYETRACK_MODULE_LIST, CLIENT_TYPE_APP1));
  ASSERT_NE(Last(app), nullptr);
  Json::Value r = *Last(app);
  EXPECT_EQ(r[NQS_KEY_CURRENT_EYETRACK_MODULE].asString(), "DualCamera");
  // The number and the numbered names come from the supported list alone, although the current
  // module is not in it.
  EXPECT_EQ(r[NQS_KEY_EYETRACK_MODULE_NUM].asInt(), 1);
  EXPECT_EQ(r["EYETRACK_MODULE_0"].asString(), "Tobii");
  EXPECT_FALSE(r.isMember("EYETRACK_MODULE_1"));

  Send(app, Msg(NQS_MSG_GET_PLATFORM_LIST, CLIENT_TYPE_APP1));
  r = *Last(app);
  EXPECT_EQ(r[NQS_KEY_CURRENT_PLATFORM].asString(), "Morlen");
  EXPECT_EQ(r[NQS_KEY_PLATFORM_NUM].asInt(), 2);
  EXPECT_EQ(r["PLATFORM_0"].asString(), "Norlund");
  EXPECT_EQ(r["PLATFORM_1"].asString(), "Morlen");
}

// ---- forwarding ----

TEST_F(OtherCasesTest, CameraListRoundTripReachesTheAskerWithItsType) {
  Peer module = AddPeer(CLIENT_TYPE_EYETRACK_MODULE);
  Peer asker = AddPeer(CLIENT_TYPE_APP3);
  Send(asker, Msg(NQS_MSG_GET_EYETRACK_CAMERA_LIST, CLIENT_TYPE_APP3));
  const Json::Value* fwd = Last(module);
  ASSERT_NE(fwd, nullptr);
  EXPECT_EQ((*fwd)[NQS_KEY_SERVER_MSG].asInt(), NQS_MSG_GET_EYETRACK_CAMERA_LIST);
  // The forwarded request is addressed to the module, so the asker's claimed type moves to the
  // source type member.
  EXPECT_EQ((*fwd)[NQS_KEY_CLIENT_TYPE].asInt(), CLIENT_TYPE_EYETRACK_MODULE);
  EXPECT_EQ((*fwd)[NQS_KEY_SOURCE_TYPE].asInt(), CLIENT_TYPE_APP3);
  // The asker's connection travels as a number. The module sends it back unchanged, which is how
  // the answer finds its way.
  const uint64_t source = (*fwd)[NQS_KEY_SOURCE_SOCK].asUInt64();
  EXPECT_EQ(source, ConnIdValue(asker.id));
  // Not 0, because 0 appears as the source when the service itself is the origin, and small enough
  // for 32 bits.
  EXPECT_NE(source, 0u);
  EXPECT_LT(source, 1ull << 32);
  // The service does not answer for the module; the asker waits until the module replies.
  EXPECT_TRUE(asker.conn->Received().empty());

  // The module states two cameras but holds only the first.
  Json::Value answer = Msg(NQS_MSG_EYETRACK_CAMERA_LIST, CLIENT_TYPE_EYETRACK_MODULE);
  answer[NQS_KEY_SOURCE_SOCK] = Json::UInt64(source);
  answer[NQS_KEY_SOURCE_TYPE] = CLIENT_TYPE_APP3;
  answer[NQS_KEY_EYETRACK_CAMERA_NUM] = 2;
  answer[NQS_KEY_CURRENT_EYETRACK_CAMERA] = "cam A";
  answer["EYETRACK_CAMERA_0"] = "cam A";
  Send(module, answer);
  const Json::Value* back = Last(asker);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ((*back)[NQS_KEY_SERVER_MSG].asInt(), NQS_MSG_EYETRACK_CAMERA_LIST);
  EXPECT_EQ((*back)[NQS_KEY_CLIENT_TYPE].asInt(), CLIENT_TYPE_APP3);
  EXPECT_EQ((*back)[NQS_KEY_SOURCE_SOCK].asUInt64(), source);
  EXPECT_EQ((*back)[NQS_KEY_EYETRACK_CAMERA_NUM].asInt(), 2);
  EXPECT_EQ((*back)[NQS_KEY_CURRENT_EYETRACK_CAMERA].asString(), "cam A");
  EXPECT_EQ((*back)["EYETRACK_CAMERA_0"].asString(), "cam A");
  // The count stays at the stated 2, and the camera without a name is filled with an empty string,
  // so a client can read that many members without finding a gap.
  EXPECT_EQ((*back)["EYETRACK_CAMERA_1"], Json::Value(""));
}

TEST_F(OtherCasesTest, ForwardedCameraCountIsBounded) {
  Peer module = AddPeer(CLIENT_TYPE_EYETRACK_MODULE);
  Peer asker = AddPeer(CLIENT_TYPE_TRAY);
  struct Case {
    Json::UInt stated;
    int forwarded;
  };
  // The count is capped at 32, for instance 33 becomes 32. 0xFFFFFFFF is -1 as a signed 32-bit
  // number and gives 0, not 32.
  for (const Case c : {Case{3, 3}, Case{32, 32}, Case{33, 32}, Case{100000, 32}, Case{0xFFFFFFFFu, 0}}) {
    SCOPED_TRACE(c.stated);
    Json::Value answer = Msg(NQS_MSG_EYETRACK_CAMERA_LIST, CLIENT_TYPE_EYETRACK_MODULE);
    answer[NQS_KEY_SOURCE_SOCK] = Json::UInt64(ConnIdValue(asker.id));
    answer[NQS_KEY_SOURCE_TYPE] = CLIENT_TYPE_TRAY;
    // No camera names are put in the answer, so each one forwarded is an empty string and the cap
    // alone decides how many there are.
    answer[NQS_KEY_EYETRACK_CAMERA_NUM] = c.stated;
    const std::size_t before = asker.conn->Received().size();
    Send(module, answer);
    ASSERT_EQ(asker.conn->Received().size(), before + 1);
    const Json::Value r = asker.conn->Received().back();
    EXPECT_EQ(r[NQS_KEY_EYETRACK_CAMERA_NUM].asInt(), c.forwarded);
    int members = 0;
    // The count member shares the prefix of the camera names and has to be left out. rfind with
    // position 0 tests for the start of the key only.
    for (const std::string& key : r.getMemberNames()) members += key.rfind("EYETRACK_CAMERA_", 0) == 0 && key != "EYETRACK_CAMERA_NUM";
    EXPECT_EQ(members, c.forwarded);
  }
}

// Only the registered module answers for it: another program cannot send a
// forged answer to a connection it names.
TEST_F(OtherCasesTest, ModuleAnswersFromOtherSendersAreDropped) {
  Peer asker = AddPeer(CLIENT_TYPE_TRAY);
  Peer forger = AddPeer(CLIENT_TYPE_APP1);
  Peer unregistered = AddPeer(-1);
  for (int number : {NQS_MSG_EYETRACK_CAMERA_LIST, NQS_MSG_SELECT_EYETRACK_CAMERA_ACK}) {
    // Complete in every member, including the module's own client type, so that the sender's
    // registration is the sole reason for dropping it.
    Json::Value m = Msg(number, CLIENT_TYPE_EYETRACK_MODULE);
    m[NQS_KEY_SOURCE_SOCK] = Json::UInt64(ConnIdValue(asker.id));
    m[NQS_KEY_SOURCE_TYPE] = CLIENT_TYPE_TRAY;
    m[NQS_KEY_EYETRACK_CAMERA_NUM] = 1;
    m[NQS_KEY_STATUS] = 1;
    Send(forger, m);
    Send(unregistered, m);
  }
  EXPECT_TRUE(asker.conn->Received().empty());
}

TEST_F(OtherCasesTest, CameraSelectionWithAndWithoutAModule) {
  Peer asker = AddPeer(CLIENT_TYPE_APP1);
  Json::Value select = Msg(NQS_MSG_SELECT_EYETRACK_CAMERA, CLIENT_TYPE_APP2);
  select[NQS_KEY_SELECTED_ITEM] = "cam B";

  // No module: the service answers itself.
  Send(asker, select);
  ASSERT_NE(Last(asker), nullptr);
  Json::Value r = *Last(asker);
  EXPECT_EQ(r[NQS_KEY_SERVER_MSG].asInt(), NQS_MSG_SELECT_EYETRACK_CAMERA_ACK);
  EXPECT_EQ(r[NQS_KEY_CLIENT_TYPE].asInt(), CLIENT_TYPE_APP2);
  // Status 3 with source 0 tells the asker that no module took the request; the chosen camera is
  // repeated so it can match the answer.
  EXPECT_EQ(r[NQS_KEY_STATUS].asInt(), 3);
  EXPECT_EQ(r[NQS_KEY_SOURCE_SOCK].asInt(), 0);
  EXPECT_EQ(r[NQS_KEY_SELECTED_ITEM].asString(), "cam B");
  Send(asker, Msg(NQS_MSG_GET_EYETRACK_CAMERA_LIST, CLIENT_TYPE_APP2));
  r = *Last(asker);
  EXPECT_EQ(r[NQS_KEY_SERVER_MSG].asInt(), NQS_MSG_EYETRACK_CAMERA_LIST);
  // An empty list rather than silence, so a client asking for cameras is not left waiting.
  EXPECT_EQ(r[NQS_KEY_EYETRACK_CAMERA_NUM].asInt(), 0);
  Send(asker, Msg(NQS_MSG_SHOW_EYETRACK_IMAGE, CLIENT_TYPE_APP2));
  // Showing the image has no answer: without a module the request just ends, and the two messages
  // are the earlier ones.
  EXPECT_EQ(asker.conn->Received().size(), 2u);

  // With the module: forwarded, and its answer (status 2) comes back.
  Peer module = AddPeer(CLIENT_TYPE_EYETRACK_MODULE);
  // The same message as before; the module's presence alone turns the immediate answer into a
  // forward.
  Send(asker, select);
  const Json::Value* fwd = Last(module);
  ASSERT_NE(fwd, nullptr);
  EXPECT_EQ((*fwd)[NQS_KEY_SELECTED_ITEM].asString(), "cam B");
  EXPECT_EQ((*fwd)[NQS_KEY_SOURCE_TYPE].asInt(), CLIENT_TYPE_APP2);
  Json::Value ack = Msg(NQS_MSG_SELECT_EYETRACK_CAMERA_ACK, CLIENT_TYPE_EYETRACK_MODULE);
  // Copies the source members exactly as received, since they lead the answer back to the asker.
  ack[NQS_KEY_SOURCE_SOCK] = (*fwd)[NQS_KEY_SOURCE_SOCK];
  ack[NQS_KEY_SOURCE_TYPE] = (*fwd)[NQS_KEY_SOURCE_TYPE];
  ack[NQS_KEY_SELECTED_ITEM] = "cam B";
  ack[NQS_KEY_STATUS] = 2;
  Send(module, ack);
  r = *Last(asker);
  EXPECT_EQ(r[NQS_KEY_SERVER_MSG].asInt(), NQS_MSG_SELECT_EYETRACK_CAMERA_ACK);
  EXPECT_EQ(r[NQS_KEY_CLIENT_TYPE].asInt(), CLIENT_TYPE_APP2);
  // The module's status reaches the asker unchanged, here 2 instead of the service's own 3.
  EXPECT_EQ(r[NQS_KEY_STATUS].asInt(), 2);

  Send(asker, Msg(NQS_MSG_SHOW_EYETRACK_IMAGE, CLIENT_TYPE_APP2));
  EXPECT_EQ((*Last(module))[NQS_KEY_SERVER_MSG].asInt(), NQS_MSG_SHOW_EYETRACK_IMAGE);
  EXPECT_EQ((*Last(module))[NQS_KEY_CLIENT_TYPE].asInt(), CLIENT_TYPE_EYETRACK_MODULE);
}

// ---- the module's reports ----

TEST_F(OtherCasesTest, ModuleStatusIsAnsweredWithTheCameraStatusRequest) {
  Peer module = AddPeer(CLIENT_TYPE_EYETRACK_MODULE);
  Peer app = AddPeer(CLIENT_TYPE_APP1);
  {
    Guard lock(g_csStatusWords);
    // A flag set beforehand, to show that the report adds to the flags: 0x10 and 0x3 give 0x13.
    g_StatusWords.word[SW_STATUS_CHANGE_FLAGS] = 0x10;
  }
  Json::Value status = Msg(NQS_MSG_EYETRACK_STATUS, CLIENT_TYPE_EYETRACK_MODULE);
  status[NQS_KEY_ETSTATUS] = 3;
  status[NQS_KEY_STATUS_CHANGE_FLAG] = 0x3;

  // From anyone else: nothing.
  Send(app, status);
  // Neither an answer nor a changed flag: the claimed type in the message does not help a sender
  // registered as an app.
  EXPECT_TRUE(app.conn->Received().empty());
  EXPECT_EQ(GetStatusWords().word[SW_STATUS_CHANGE_FLAGS], 0x10u);

  Send(module, status);
  const Json::Value* r = Last(module);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ((*r)[NQS_KEY_SERVER_MSG].asInt(), NQS_MSG_GET_CAMERA_STATUS);
  EXPECT_EQ((*r)[NQS_KEY_CLIENT_TYPE].asInt(), CLIENT_TYPE_EYETRACK_MODULE);
  // Source 0 in both members, because the service asks on its own behalf and not for a client.
  EXPECT_EQ((*r)[NQS_KEY_SOURCE_SOCK].asInt(), 0);
  EXPECT_EQ((*r)[NQS_KEY_SOURCE_TYPE].asInt(), 0);
  EXPECT_EQ(GetStatusWords().word[SW_STATUS_CHANGE_FLAGS], 0x13u);
  EXPECT_EQ(g_EtStatusCode.load(), 3);

  // The camera status only from the module.
  Json::Value camera = Msg(NQS_MSG_CAMERA_STATUS, CLIENT_TYPE_EYETRACK_MODULE);
  // 5 from the app and 1 from the module, so the notice would show whose report was stored.
  camera[NQS_KEY_CURRENT_CAMERA_STATUS] = 5;
  Send(app, camera);
  EXPECT_EQ(GetRuntimeState().cameraNotice, 0u);
  camera[NQS_KEY_CURRENT_CAMERA_STATUS] = 1;
  Send(module, camera);
  EXPECT_EQ(GetRuntimeState().cameraNotice, 1u);
}

// ---- the display peer's reports ----

TEST_F(OtherCasesTest, PeerReportsAreTakenOnlyFromTheDisplayPeer) {
  Peer peer = AddPeer(CLIENT_TYPE_DISPLAY_PEER);
  Peer app = AddPeer(CLIENT_TYPE_APP1);
  Json::Value film = Msg(NQS_MSG_PEER_3DFILM_ACK, CLIENT_TYPE_DISPLAY_PEER);
  film[NQS_KEY_STATUS] = 1;
  // The same report is sent twice, first by an app and then by the display peer; only the second
  // may change the acknowledgement.
  Send(app, film);
  EXPECT_EQ(GetRuntimeState().filmAck, 0u);
  Send(peer, film);
  EXPECT_EQ(GetRuntimeState().filmAck, 1u);

  // STATUS 3 writes the published values, for any pair.
  Json::Value params = Msg(NQS_MSG_PEER_DEFAULT_PARAMS, CLIENT_TYPE_DISPLAY_PEER);
  // With STATUS 3 the values go straight into the weave result. The pair 1 and 1 used here is the
  // one that the next test finds ignored with STATUS 1.
  params[NQS_KEY_STATUS] = 3;
  params[NQS_KEY_PLATFORM] = 1;
  params[NQS_KEY_EYETRACK] = 1;
  params[NQS_KEY_CAMERA_X] = 12;
  params[NQS_KEY_CAMERA_Y] = -4;
  params[NQS_KEY_SLANT] = 0.25;
  params[NQS_KEY_PITCH] = 9.5;
  params[NQS_KEY_CENTER_VIEW] = 7.5;
  Send(app, params);
  {
    Guard lock(g_csWeaveResult);
    // Still the value from the reset in SetUp, so the app's copy of the report left no trace.
    EXPECT_EQ(g_WeaveResult.cameraX, 0);
  }
  Send(peer, params);
  {
    Guard lock(g_csWeaveResult);
    EXPECT_EQ(g_WeaveResult.cameraX, 12);
    EXPECT_EQ(g_WeaveResult.cameraY, -4);
    // This and the other fractions can be held exactly in binary, so comparing with equality is
    // sound.
    EXPECT_EQ(g_WeaveResult.slant, 0.25);
    EXPECT_EQ(g_WeaveResult.pitch, 9.5);
    EXPECT_EQ(g_WeaveResult.view, 7.5);
  }
  // Reports get no acknowledgement.
  EXPECT_TRUE(peer.conn->Received().empty());
}

TEST_F(OtherCasesTest, PeerDefaultParamsSetTheBelcorSetAndAllowWeaving) {
  Peer peer = AddPeer(CLIENT_TYPE_DISPLAY_PEER);
  SetWeaveBlocked(1);
  WeaveParams before{};
  // The parameter set belongs to the class and lasts as long as the process, so it is saved here
  // and written back at the end.
  CC_Belcor_Tobii::GetParams(before);
  Json::Value params = Msg(NQS_MSG_PEER_DEFAULT_PARAMS, CLIENT_TYPE_DISPLAY_PEER);
  params[NQS_KEY_STATUS] = 1;
  // Platform 1 with module 1 is not the pair this set is for: the block must stay.
  params[NQS_KEY_PLATFORM] = 1;  // another pair: nothing
  params[NQS_KEY_EYETRACK] = 1;
  params[NQS_KEY_SLANT] = 0.1875;
  params[NQS_KEY_PERIOD] = 5.25;
  params[NQS_KEY_FACE_WIDTH] = 63;
  Send(peer, params);
  EXPECT_EQ(GetWeaveBlocked(), 1u);

  // The rest of the message is unchanged; platform 2 alone makes the pair fit, stores the values
  // and lifts the block.
  params[NQS_KEY_PLATFORM] = 2;
  Send(peer, params);
  EXPECT_EQ(GetWeaveBlocked(), 0u);
  WeaveParams after{};
  CC_Belcor_Tobii::GetParams(after);
  EXPECT_EQ(after.slant, 0.1875);
  EXPECT_EQ(after.period, 5.25f);
  EXPECT_EQ(after.faceWidth, 63);
  // Reached even after a failed check, because the test uses EXPECT and not ASSERT.
  CC_Belcor_Tobii::SetParams(before);
}

// ---- client control ----

TEST_F(OtherCasesTest, ClientControlIsSetAndReadForTheSender) {
  Peer app = AddPeer(CLIENT_TYPE_APP1);
  Peer unregistered = AddPeer(-1);
  Json::Value set = Msg(NQS_MSG_SET_CLIENT_CONTROL, CLIENT_TYPE_APP1);
  // 3 sets the two lowest bits.
  set[NQS_KEY_CLIENT_CONTROL] = 3;
  Send(app, set);
  ASSERT_NE(Last(app), nullptr);
  EXPECT_EQ((*Last(app))[NQS_KEY_SERVER_MSG].asInt(), NQS_MSG_SET_CLIENT_CONTROL_ACK);
  EXPECT_EQ((*Last(app))[NQS_KEY_CLIENT_CONTROL].asUInt(), 3u);
  EXPECT_EQ((*Last(app))[NQS_KEY_STATUS].asInt(), 1);
  // Looks into the table itself, so that an answer which merely echoes the request would not be
  // enough.
  EXPECT_EQ(roadtest::SlotOf(app.id).clientControl, 3u);
  Send(app, Msg(NQS_MSG_GET_CLIENT_CONTROL, CLIENT_TYPE_APP1));
  EXPECT_EQ((*Last(app))[NQS_KEY_SERVER_MSG].asInt(), NQS_MSG_CLIENT_CONTROL);
  EXPECT_EQ((*Last(app))[NQS_KEY_CLIENT_CONTROL].asUInt(), 3u);
  EXPECT_EQ((*Last(app))[NQS_KEY_STATUS].asInt(), 1);
  // A connection that never registered has no slot of a type: no answer at all.
  Send(unregistered, set);
  EXPECT_TRUE(unregistered.conn->Received().empty());
}

// ---- legacy options ----

TEST_F(OtherCasesTest, FaceWidthIsAcceptedFromHalfToOneAndAHalf) {
  Peer app = AddPeer(CLIENT_TYPE_APP1);
  {
    Guard lock(g_csEtOptions);
    // The first refused value must leave this 1.0 in place, so the start value is fixed here.
    g_EtOptions.faceWidthCoefficient = 1.0;
  }
  struct Case {
    double value;
    int status;
    double stored;
  };
  // Both ends, 0.5 and 1.5, are accepted. A refused value gets status 3 and the last accepted one
  // stays: after 1.5, both 1.5001 and -1.0 leave 1.5.
  for (const Case c : {Case{0.49, 3, 1.0}, Case{0.5, 1, 0.5}, Case{1.5, 1, 1.5}, Case{1.5001, 3, 1.5},
                       Case{-1.0, 3, 1.5}, Case{1.25, 1, 1.25}}) {
    SCOPED_TRACE(c.value);
    Json::Value m = Msg(NQS_MSG_SET_FACE_WIDTH, CLIENT_TYPE_APP1);
    m[NQS_KEY_FACE_WIDTH] = c.value;
    Send(app, m);
    ASSERT_NE(Last(app), nullptr);
    EXPECT_EQ((*Last(app))[NQS_KEY_SERVER_MSG].asInt(), NQS_MSG_SET_FACE_WIDTH_ACK);
    EXPECT_EQ((*Last(app))[NQS_KEY_STATUS].asInt(), c.status);
    // Reads the value back through the protocol, which covers the getter in the same pass.
    Send(app, Msg(NQS_MSG_GET_FACE_WIDTH, CLIENT_TYPE_APP1));
    EXPECT_EQ((*Last(app))[NQS_KEY_SERVER_MSG].asInt(), NQS_MSG_FACE_WIDTH);
    EXPECT_EQ((*Last(app))[NQS_KEY_FACE_WIDTH].asDouble(), c.stored);
  }
}

// Huge values are stored and answered; their log text is cut, never overrun.
TEST_F(OtherCasesTest, OptionsWithHugeValuesAreStoredAndAnswered) {
  Peer app = AddPeer(CLIENT_TYPE_APP1);
  Json::Value tobii = Msg(NQS_MSG_SET_TOBII_OPTION, CLIENT_TYPE_APP1);
  tobii[NQS_KEY_CAMERA_X] = -7;
  tobii[NQS_KEY_CAMERA_Y] = 9;
  for (const char* key : {NQS_KEY_SLANT, NQS_KEY_PITCH_A, NQS_KEY_PITCH_N, NQS_KEY_PERIOD_A, NQS_KEY_PERIOD_B,
                          NQS_KEY_OFFSET}) {
    // Close to the limit of a double; written out in plain decimal notation it has more than 300
    // digits, and six of them come in one message.
    tobii[key] = -1.7e308;
  }
  Send(app, tobii);
  ASSERT_NE(Last(app), nullptr);
  EXPECT_EQ((*Last(app))[NQS_KEY_SERVER_MSG].asInt(), NQS_MSG_SET_TOBII_OPTION_ACK);
  EXPECT_EQ((*Last(app))[NQS_KEY_CLIENT_TYPE].asInt(), CLIENT_TYPE_APP1);
  {
    Guard lock(g_csEtOptions);
    // Ordinary values beside the huge ones check that the members are not mixed up.
    EXPECT_EQ(g_EtOptions.tobiiCameraX, -7);
    EXPECT_EQ(g_EtOptions.tobiiPeriodB, -1.7e308);
  }
  Json::Value option = Msg(NQS_MSG_SET_EYETRACK_OPTION, CLIENT_TYPE_APP1);
  option[NQS_KEY_TRHESHOLD_SPEED] = 1e300;
  option[NQS_KEY_TRHESHOLD_VARIANCE] = -1e300;
  option[NQS_KEY_CHECK_ENABLE] = 1;
  Send(app, option);
  EXPECT_EQ((*Last(app))[NQS_KEY_SERVER_MSG].asInt(), NQS_MSG_SET_EYETRACK_OPTION_ACK);
  // Locked after the last Send, so the handler does not run while the test holds the lock.
  Guard lock(g_csEtOptions);
  EXPECT_EQ(g_EtOptions.thresholdSpeed, 1e300);
  EXPECT_EQ(g_EtOptions.thresholdVariance, -1e300);
  EXPECT_EQ(g_EtOptions.checkEnable, 1);
}

TEST_F(OtherCasesTest, ScreenWidthIsTakenOnceWhileAwaited) {
  Peer app = AddPeer(CLIENT_TYPE_APP1);
  {
    Guard lock(g_csRuntime);
    g_RuntimeState.presetMarkerC = PRESET_MARKER_SET;
  }
  Json::Value width = Msg(NQS_MSG_SCREEN_WIDTH, CLIENT_TYPE_APP1);
  width[NQS_KEY_STATUS] = 1;
  width[NQS_KEY_SCREEN_WIDTH] = 1919;
  // A width nobody asked for is ignored, even with a good status.
  Send(app, width);  // not awaited yet
  {
    Guard lock(g_csEtOptions);
    EXPECT_NE(g_EtOptions.screenWidth, 1919);
    // Opens the wait by hand; from here on one width with STATUS 1 is accepted.
    g_EtOptions.screenWidthState = SCREEN_WIDTH_WAITING;
  }
  width[NQS_KEY_STATUS] = 2;  // only STATUS 1 carries a width
  Send(app, width);
  {
    Guard lock(g_csEtOptions);
    // A refused report does not use up the wait, so the correct one can still follow.
    EXPECT_EQ(g_EtOptions.screenWidthState, SCREEN_WIDTH_WAITING);
  }
  width[NQS_KEY_STATUS] = 1;
  Send(app, width);
  {
    Guard lock(g_csEtOptions);
    EXPECT_EQ(g_EtOptions.screenWidth, 1919);
    EXPECT_EQ(g_EtOptions.screenWidthState, SCREEN_WIDTH_RECEIVED);
  }
  {
    Guard lock(g_csWeaveResult);
    // Half the width in whole numbers: 1919 / 2 = 959. The weave result and the 3D preset both get
    // it as the camera position.
    EXPECT_EQ(g_WeaveResult.cameraX, 959);
  }
  {
    Guard lock(g_csPreset3D);
    EXPECT_EQ(g_Preset3D.cameraX, 959);
  }
  width[NQS_KEY_SCREEN_WIDTH] = 800;
  // The state is now received and no longer waiting, so 800 changes nothing.
  Send(app, width);
  Guard lock(g_csEtOptions);
  EXPECT_EQ(g_EtOptions.screenWidth, 1919);
  // None of the four messages is answered, whether accepted or ignored.
  EXPECT_TRUE(app.conn->Received().empty());
}

// ---- loopback exemption ----

TEST(PackageFamilyName, OnlyTheWindowsFormIsValid) {
  // A plain test without the fixture, since the check depends on the text alone.
  struct Case {
    const char* name;
    bool valid;
  };
  for (const Case c : {
           // Valid is a name of letters, digits, dots and dashes, one underscore, then a publisher
           // id of 13 lower-case letters or digits. Anything with blanks, quotes, slashes or shell
           // signs is refused, as the name ends up on a command line.
           Case{"Microsoft.WindowsCalculator_8wekyb3d8bbwe", true},
           Case{"abc_0123456789abc", true},
           Case{"A-b.C_zzzzzzzzzzzzz", true},
           Case{"ab_8wekyb3d8bbwe", false},                  // package name too short
           Case{"Microsoft.WindowsCalculator_8wekyb3d8bbw", false},   // publisher id of 12
           Case{"Microsoft.WindowsCalculator_8WEKYB3D8BBWE", false},  // upper-case publisher id
           Case{"Microsoft WindowsCalculator_8wekyb3d8bbwe", false},  // blank
           Case{"Microsoft/Calc_8wekyb3d8bbwe", false},
           Case{"a;b&c|d_8wekyb3d8bbwe", false},
           Case{"calc_8wekyb3d8bbwe\" -x", false},
           Case{"calc_8wekyb3d8bbwe_8wekyb3d8bbwe", false},
           Case{"", false},
       }) {
    EXPECT_EQ(IsPackageFamilyName(c.name), c.valid) << c.name;
  }
  // The part before the underscore may have 3 to 50 characters; these two lines check the upper
  // end and one beyond it.
  EXPECT_TRUE(IsPackageFamilyName(std::string(50, 'p') + "_8wekyb3d8bbwe"));
  EXPECT_FALSE(IsPackageFamilyName(std::string(51, 'p') + "_8wekyb3d8bbwe"));
}

// Adds a directory holding the exemption tool, which notes its arguments in a text file there, so
// a test can see how it was started.
class ExemptTest : public OtherCasesTest {
 protected:
  void SetUp() override {
    // The base goes first: it prepares the table and state that this class builds on.
    OtherCasesTest::SetUp();
    dir_ = registry_.dir();
    // Points the service at the test directory, so the tool is looked up there.
    setenv("NOVIQ_INSTALL_DIR", dir_.c_str(), 1);
    fs::copy_file(fs::path(NOVIQ_BIN_DIR) / "CheckNetIsolation", dir_ / "CheckNetIsolation");
  }
  void TearDown() override {
    // The environment belongs to the whole process, so the variable must not outlast the test.
    unsetenv("NOVIQ_INSTALL_DIR");
    OtherCasesTest::TearDown();
  }
  // Waits for the tool's notes, since it runs on its own and may finish after the answer was sent.
  // It tries 500 times, 10 ms apart, about 5 seconds in all, and returns an empty text if the
  // lines do not appear.
  std::string Requests(std::size_t lines) const {
    for (int i = 0; i < 500; ++i) {
      // Opened anew each round because the file may not exist yet.
      std::ifstream in(dir_ / "loopback_exempt.txt");
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // Counts line ends, so a line that is still being written does not count as finished.
      if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
  }
  fs::path dir_;
};

TEST_F(ExemptTest, AValidNameStartsTheToolWithTheNameAsOneArgument) {
  Peer app = AddPeer(CLIENT_TYPE_APP1);
  Json::Value m = Msg(NQS_MSG_REG_UWP_APP_TO_SYS_EXEMPT_POOL, CLIENT_TYPE_APP1);
  // An empty name, an added option, a shell separator and a path: each must be answered with
  // status 2.
  for (const char* bad : {"", "calc_8wekyb3d8bbwe -d", "calc_8wekyb3d8bbwe;reboot", "../../x_8wekyb3d8bbwe"}) {
    m[NQS_KEY_APP_NAME] = bad;
    Send(app, m);
    ASSERT_NE(Last(app), nullptr);
    EXPECT_EQ((*Last(app))[NQS_KEY_SERVER_MSG].asInt(), NQS_MSG_REG_UWP_APP_TO_SYS_EXEMPT_POOL_ACK);
    EXPECT_EQ((*Last(app))[NQS_KEY_STATUS].asInt(), 2) << bad;
  }
  m[NQS_KEY_APP_NAME] = "Microsoft.WindowsCalculator_8wekyb3d8bbwe";
  Send(app, m);
  EXPECT_EQ((*Last(app))[NQS_KEY_STATUS].asInt(), 1);
  // The brackets mark where one argument ends, so the name arrives in one piece. The whole file is
  // compared, so a line caused by one of the bad names would fail here too.
  EXPECT_EQ(Requests(1), "[LoopbackExempt] [-a] [-n=Microsoft.WindowsCalculator_8wekyb3d8bbwe]\n");
}

TEST_F(ExemptTest, AMissingToolAnswersStatusTwo) {
  // With the tool gone, a valid name also ends in status 2: the answer depends on whether the
  // start worked, not just on the name.
  fs::remove(dir_ / "CheckNetIsolation");
  Peer app = AddPeer(CLIENT_TYPE_APP1);
  Json::Value m = Msg(NQS_MSG_REG_UWP_APP_TO_SYS_EXEMPT_POOL, CLIENT_TYPE_APP1);
  m[NQS_KEY_APP_NAME] = "Microsoft.WindowsCalculator_8wekyb3d8bbwe";
  Send(app, m);
  ASSERT_NE(Last(app), nullptr);
  EXPECT_EQ((*Last(app))[NQS_KEY_STATUS].asInt(), 2);
}

}  // namespace
