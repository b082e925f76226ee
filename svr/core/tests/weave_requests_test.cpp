// Weave-parameter requests through the dispatcher: the dual-camera set, the
// display peer's offsets in the registry and the set of the current pair.
#include "core/weave_requests.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/protocol.h"
#include "common/registry.h"
#include "core/dispatcher.h"
#include "core/state_store.h"
#include "display/tests/display_test_util.h"
#include "display/weaving/weave_params.h"
#include "road_test_util.h"

namespace {

using roadtest::AddPeer;
using roadtest::Msg;
using roadtest::Peer;
using Guard = std::lock_guard<CritSec>;

// The weave sets are reached through static GetParams and SetParams, so a test's changes outlive
// it. SetUp therefore copies all four before a test can write to them and TearDown puts them back.
// The client table is emptied on both sides, and the sending application is added only after that,
// or Clear would remove it again.
class WeaveRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Clear();
    ResetStatusWords();
    SaveSets();
    app_ = AddPeer(CLIENT_TYPE_APP2);
  }
  void TearDown() override {
    RestoreSets();
    Clear();
  }
  static void Clear() {
    Guard lock(g_csClients);
    ClientManage::ClearAll();
  }
  void SaveSets() {
    CC_Morlen_Tobii::GetParams(morlen_);
    CC_Morlen_OpenCV::GetParams(morlenCv_);
    CC_Belcor_Tobii::GetParams(belcor_);
    CC_Y6_DualCamera::GetParams(dual_);
  }
  void RestoreSets() {
    CC_Morlen_Tobii::SetParams(morlen_);
    CC_Morlen_OpenCV::SetParams(morlenCv_);
    CC_Belcor_Tobii::SetParams(belcor_);
    CC_Y6_DualCamera::SetParams(dual_);
  }

  // Packs the pair into one status word, platform in bits 0 to 7 and module from bit 8 up: (2, 1)
  // gives 0x0102. The whole word is replaced, so its other bits become 0, and a platform above 255
  // would run into the module.
  static void SetPair(int platform, int module) {
    Guard lock(g_csStatusWords);
    g_StatusWords.word[SW_STATUS_1] = static_cast<uint32_t>(platform) | (static_cast<uint32_t>(module) << 8);
  }

  // Sends msg from the application; the answers it got for it.
  std::vector<Json::Value> Ask(const Json::Value& msg) {
    // Received() keeps growing over a test, so the count taken before the dispatch marks where the
    // new answers begin. This works only for answers that have arrived when DispatchClientMessage
    // returns.
    const std::size_t before = app_.conn->Received().size();
    DispatchClientMessage(msg, app_.id);
    std::vector<Json::Value> all = app_.conn->Received();
    return std::vector<Json::Value>(all.begin() + static_cast<long>(before), all.end());
  }

  // Any failure to read counts as "<absent>", which lets a test check that nothing was written.
  static std::string Stored(const char* name) {
    char text[DEFAULT_PARAMS_OFFSET_BYTES] = {};
    DWORD length = 0;
    if (RegReadString(HKEY_LOCAL_MACHINE, DEFAULT_PARAMS_OFFSET_KEY, name, text, sizeof text, &length) != 0) {
      return "<absent>";
    }
    // The value is stored at its full fixed size, however short its text: even "-15" must report
    // DEFAULT_PARAMS_OFFSET_BYTES.
    EXPECT_EQ(length, DEFAULT_PARAMS_OFFSET_BYTES) << name;
    return text;
  }

  // Built anew with the fixture for each test; the checks for "<absent>" need a start without
  // stored offsets.
  displaytest::TempRegistry registry_;
  Peer app_;
  // The copies from SetUp also serve as expected values: a refused or partial request is compared
  // with them.
  WeaveParamsEx morlen_{};
  WeaveParams morlenCv_{}, belcor_{}, dual_{};
};

// The numbers all differ, so two swapped fields would show. 3.5 and 4.75 are exact in binary and
// can be compared exactly even after being held as float.
Json::Value DualCamera(uint32_t mode, uint32_t option) {
  Json::Value m = Msg(NQS_MSG_SET_DUALCAMERA_PARAMS, CLIENT_TYPE_APP2);
  m[NQS_KEY_MODE] = mode;
  m[NQS_KEY_OPTION] = option;
  m[NQS_KEY_CAMERA_X] = 11;
  m[NQS_KEY_CAMERA_Y] = -22;
  m[NQS_KEY_SLANT] = 0.125;
  m[NQS_KEY_PITCH] = 6.5;
  m[NQS_KEY_CENTER_VIEW] = 3.5;
  m[NQS_KEY_KPF] = 1e-4;
  m[NQS_KEY_PERIOD] = 4.75;
  m[NQS_KEY_FACE_WIDTH] = 60;
  return m;
}

// Each of the two refused requests has just one wrong value, the option in the first and the mode
// in the second, so both conditions are tested on their own. Refusal here means no answer at all,
// not an answer with status 0.
TEST_F(WeaveRequestTest, DualCameraParamsOnlyWithModeOneAndItsOption) {
  SetPair(1, 1);  // any pair: the dual-camera set is written all the same
  EXPECT_TRUE(Ask(DualCamera(1, 0x30001)).empty());
  EXPECT_TRUE(Ask(DualCamera(2, 0x30002)).empty());
  WeaveParams p{};
  CC_Y6_DualCamera::GetParams(p);
  EXPECT_EQ(p.cameraX, dual_.cameraX);

  const std::vector<Json::Value> got = Ask(DualCamera(1, 0x30002));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][NQS_KEY_SERVER_MSG].asInt(), NQS_MSG_SET_DUALCAMERA_PARAMS_ACK);
  EXPECT_EQ(got[0][NQS_KEY_CLIENT_TYPE].asInt(), CLIENT_TYPE_APP2);
  EXPECT_EQ(got[0][NQS_KEY_ACTION_STATUS].asInt(), 1);
  CC_Y6_DualCamera::GetParams(p);
  EXPECT_EQ(p.cameraX, 11);
  EXPECT_EQ(p.cameraY, -22);
  EXPECT_EQ(p.slant, 0.125);
  EXPECT_EQ(p.pitch, 6.5);
  EXPECT_EQ(p.centerView, 3.5f);
  EXPECT_EQ(p.kpf, 1e-4);
  EXPECT_EQ(p.period, 4.75f);
  EXPECT_EQ(p.faceWidth, 60);
}

// The set divides by its period: a message that would leave it at 0 (or
// below) is refused whole.
TEST_F(WeaveRequestTest, DualCameraParamsThatCannotWeaveAreRefused) {
  WeaveParams before{};
  CC_Y6_DualCamera::GetParams(before);
  // 1e39 is positive and valid as a double, but above the float maximum of about 3.4e38, so a
  // float period cannot hold it.
  for (double period : {0.0, -3.0, 1e39}) {
    Json::Value m = DualCamera(1, 0x30002);
    m[NQS_KEY_PERIOD] = period;
    EXPECT_TRUE(Ask(m).empty()) << period;
  }
  Json::Value m = DualCamera(1, 0x30002);
  // A missing period also refuses the message. This differs from NQS_MSG_SET_WEAVE_PARAMS, where a
  // key left out keeps its stored value.
  m.removeMember(NQS_KEY_PERIOD);
  EXPECT_TRUE(Ask(m).empty());
  WeaveParams after{};
  CC_Y6_DualCamera::GetParams(after);
  EXPECT_EQ(after.cameraX, before.cameraX);
  EXPECT_EQ(after.period, before.period);
}

// All eight offsets are sent whatever the mask says, so one stored without its bit would be
// noticed. The period of 0 is deliberate: as an offset it is valid, while the dual-camera set
// refuses it.
Json::Value Offsets(uint32_t platform, uint32_t module, uint32_t mask) {
  Json::Value m = Msg(NQS_MSG_SET_DEFAULT_PARAMS_OFFSET, CLIENT_TYPE_APP2);
  m[NQS_KEY_PLATFORM] = platform;
  m[NQS_KEY_EYETRACK] = module;
  m[NQS_KEY_MODE] = 1;
  m[NQS_KEY_MASK] = mask;
  m[NQS_KEY_CAMERA_X] = -15;
  m[NQS_KEY_CAMERA_Y] = 8;
  m[NQS_KEY_SLANT] = 0.5;
  m[NQS_KEY_PITCH] = -0.25;
  m[NQS_KEY_CENTER_VIEW] = 1.5;
  m[NQS_KEY_KPF] = 2.0;
  m[NQS_KEY_PERIOD] = 0.0;
  m[NQS_KEY_FACE_WIDTH] = 3;
  return m;
}

TEST_F(WeaveRequestTest, OffsetsSelectedByTheMaskAreStoredAndThePeerIsAsked) {
  Peer peer = AddPeer(CLIENT_TYPE_DISPLAY_PEER);
  // Platform 1 and, below, mode 0 are each refused without an answer. Both use mask 0xFF, so if
  // either were accepted CameraX would be stored and the check for "<absent>" would fail.
  EXPECT_TRUE(Ask(Offsets(1, 1, 0xFF)).empty());
  Json::Value wrongMode = Offsets(2, 1, 0xFF);
  wrongMode[NQS_KEY_MODE] = 0;
  EXPECT_TRUE(Ask(wrongMode).empty());
  EXPECT_EQ(Stored("CameraX"), "<absent>");
  EXPECT_TRUE(peer.conn->Received().empty());

  // Mask 0x05 has bits 0 and 2 set, which select CameraX and slant; the other six values must stay
  // absent.
  const std::vector<Json::Value> got = Ask(Offsets(2, 1, 0x05));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][NQS_KEY_SERVER_MSG].asInt(), NQS_MSG_SET_DEFAULT_PARAMS_OFFSET_ACK);
  EXPECT_EQ(got[0][NQS_KEY_PLATFORM].asInt(), 2);
  EXPECT_EQ(got[0][NQS_KEY_EYETRACK].asInt(), 1);
  EXPECT_EQ(got[0][NQS_KEY_ACTION_STATUS].asInt(), 1);
  EXPECT_EQ(Stored("CameraX"), "-15");
  // Integer offsets are stored as plain digits, fractional ones with ten decimals: -15 gives "-15"
  // and 0.5 gives "0.5000000000".
  EXPECT_EQ(Stored("slant"), "0.5000000000");
  for (const char* other : {"CameraY", "pitch0", "centerView", "kpf", "period", "facewidth"}) {
    EXPECT_EQ(Stored(other), "<absent>") << other;
  }
  // Exactly one message: the refused requests sent the peer nothing. Its client type is that of
  // the peer receiving it, not of the application that asked.
  const std::vector<Json::Value> asked = peer.conn->Received();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0][NQS_KEY_SERVER_MSG].asInt(), NQS_MSG_PEER_GET_DEFAULT_PARAMS);
  EXPECT_EQ(asked[0][NQS_KEY_CLIENT_TYPE].asInt(), CLIENT_TYPE_DISPLAY_PEER);
  EXPECT_EQ(asked[0][NQS_KEY_PLATFORM].asInt(), 2);
  EXPECT_EQ(asked[0][NQS_KEY_EYETRACK].asInt(), 1);
  EXPECT_EQ(asked[0][NQS_KEY_MODE].asInt(), 1);
}

// The first read comes before anything is stored, so it shows that missing values count as 0 with
// status 1 and are not an error. The second follows a write with mask 0xFF, which stores all
// eight.
TEST_F(WeaveRequestTest, OffsetsReadBackAsStoredAndZeroWhenMissing) {
  Json::Value get = Msg(NQS_MSG_GET_DEFAULT_PARAMS_OFFSET, CLIENT_TYPE_APP2);
  get[NQS_KEY_PLATFORM] = 2;
  get[NQS_KEY_EYETRACK] = 1;
  std::vector<Json::Value> got = Ask(get);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][NQS_KEY_SERVER_MSG].asInt(), NQS_MSG_DEFAULT_PARAMS_OFFSET);
  EXPECT_EQ(got[0][NQS_KEY_ACTION_STATUS].asInt(), 1);
  for (const char* key : {NQS_KEY_CAMERA_X, NQS_KEY_CAMERA_Y, NQS_KEY_SLANT, NQS_KEY_PITCH, NQS_KEY_CENTER_VIEW,
                          NQS_KEY_KPF, NQS_KEY_PERIOD, NQS_KEY_FACE_WIDTH}) {
    EXPECT_EQ(got[0][key].asDouble(), 0.0) << key;
  }

  ASSERT_EQ(Ask(Offsets(2, 1, 0xFF)).size(), 1u);
  got = Ask(get);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][NQS_KEY_CAMERA_X].asInt(), -15);
  EXPECT_EQ(got[0][NQS_KEY_CAMERA_Y].asInt(), 8);
  EXPECT_EQ(got[0][NQS_KEY_SLANT].asDouble(), 0.5);
  EXPECT_EQ(got[0][NQS_KEY_PITCH].asDouble(), -0.25);
  EXPECT_EQ(got[0][NQS_KEY_CENTER_VIEW].asDouble(), 1.5);
  EXPECT_EQ(got[0][NQS_KEY_KPF].asDouble(), 2.0);
  EXPECT_EQ(got[0][NQS_KEY_PERIOD].asDouble(), 0.0);  // offsets: 0 is neutral and kept
  EXPECT_EQ(got[0][NQS_KEY_FACE_WIDTH].asInt(), 3);

  // Reading is limited by platform just as writing is, and platform 1 again gets no answer.
  get[NQS_KEY_PLATFORM] = 1;
  EXPECT_TRUE(Ask(get).empty());
}

// A value whose text would not fit the 128-byte value refuses the whole
// request before anything is written.
TEST_F(WeaveRequestTest, AnOffsetTooLongForItsTextWritesNothing) {
  // 1e120 needs 121 digits, a point and 10 decimals, 132 characters in all. Mask 0xFF selects the
  // other offsets too, so CameraX staying absent shows that the lengths are checked before the
  // first write.
  Json::Value m = Offsets(2, 1, 0xFF);
  m[NQS_KEY_KPF] = 1e120;
  EXPECT_TRUE(Ask(m).empty());
  EXPECT_EQ(Stored("CameraX"), "<absent>");
  EXPECT_EQ(Stored("kpf"), "<absent>");
  // The largest that fits: 1e116 gives 117 digits, a point and 10 decimals.
  m[NQS_KEY_KPF] = 1e115;
  EXPECT_EQ(Ask(m).size(), 1u);
  // 1e115 has 116 digits; with the point and 10 decimals that is 127 characters, which together
  // with the terminating NUL fill the 128 bytes exactly.
  EXPECT_EQ(Stored("kpf").size(), 116u + 1 + 10);
}

Json::Value SetWeave() { return Msg(NQS_MSG_SET_WEAVE_PARAMS, CLIENT_TYPE_APP2); }

// Returns -1 when there is no answer, a value no caller expects, so got[0] is not read from an
// empty vector. EXPECT is used because the ASSERT macros need a function returning void.
int ActionStatus(const std::vector<Json::Value>& got) {
  EXPECT_EQ(got.size(), 1u);
  return got.empty() ? -1 : got[0][NQS_KEY_ACTION_STATUS].asInt();
}

TEST_F(WeaveRequestTest, SetWeaveParamsChangesOnlyTheNumbersGiven) {
  SetPair(1, 1);
  Json::Value m = SetWeave();
  m[NQS_KEY_SLANT] = 0.3125;
  std::vector<Json::Value> got = Ask(m);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][NQS_KEY_SERVER_MSG].asInt(), NQS_MSG_SET_WEAVE_PARAMS_ACK);
  EXPECT_EQ(got[0][NQS_KEY_CLIENT_TYPE].asInt(), CLIENT_TYPE_APP2);
  EXPECT_EQ(got[0][NQS_KEY_ACTION_STATUS].asInt(), 1);
  WeaveParamsEx p{};
  CC_Morlen_Tobii::GetParams(p);
  // The expected set is the saved one with a single field replaced. Comparing all bytes also
  // catches changes to members that the request has no key for.
  WeaveParamsEx expected = morlen_;
  expected.slant = 0.3125;
  EXPECT_EQ(std::memcmp(&p, &expected, sizeof p), 0);

  // A text is not a number: nothing changes, still 1.
  m[NQS_KEY_SLANT] = "0.5";
  m[NQS_KEY_PITCH] = Json::Value(Json::arrayValue);
  // Status 1 means that the pair has a set and no value was refused, not that something changed.
  // The slant of 0.3125 from the first request must still be there.
  EXPECT_EQ(ActionStatus(Ask(m)), 1);
  CC_Morlen_Tobii::GetParams(p);
  EXPECT_EQ(std::memcmp(&p, &expected, sizeof p), 0);
}

TEST_F(WeaveRequestTest, WeaveParamsReadBackThroughTheCurrentPair) {
  SetPair(2, 1);
  Json::Value m = SetWeave();
  m[NQS_KEY_CAMERA_X] = 4;
  m[NQS_KEY_CAMERA_Y] = 5;
  m[NQS_KEY_SLANT] = 0.25;
  m[NQS_KEY_PITCH] = 7.5;
  m[NQS_KEY_CENTER_VIEW] = 2.5;
  m[NQS_KEY_KPF] = 0.001;
  m[NQS_KEY_PERIOD] = 5.5;
  m[NQS_KEY_FACE_WIDTH] = 61;
  EXPECT_EQ(ActionStatus(Ask(m)), 1);
  const std::vector<Json::Value> got = Ask(Msg(NQS_MSG_GET_WEAVE_PARAMS, CLIENT_TYPE_APP2));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][NQS_KEY_SERVER_MSG].asInt(), NQS_MSG_WEAVE_PARAMS);
  EXPECT_EQ(got[0][NQS_KEY_ACTION_STATUS].asInt(), 1);
  for (const char* key : {NQS_KEY_CAMERA_X, NQS_KEY_CAMERA_Y, NQS_KEY_SLANT, NQS_KEY_PITCH, NQS_KEY_CENTER_VIEW,
                          NQS_KEY_KPF, NQS_KEY_PERIOD, NQS_KEY_FACE_WIDTH}) {
    // Json::Value equality compares the type as well as the value, so an integer must come back as
    // an integer and a real as a real. 2.5 and 5.5 would pass through a float unchanged; 0.001
    // would not, so kpf has to keep double precision.
    EXPECT_EQ(got[0][key], m[key]) << key;
  }
}

// Unlike the dual-camera and offset requests, these are answered even when they cannot be carried
// out: status 0, and for the read no parameter keys at all.
TEST_F(WeaveRequestTest, PairsWithoutASetAnswerStatusZero) {
  SetPair(1, 2);
  Json::Value m = SetWeave();
  m[NQS_KEY_SLANT] = 0.5;
  EXPECT_EQ(ActionStatus(Ask(m)), 0);
  const std::vector<Json::Value> got = Ask(Msg(NQS_MSG_GET_WEAVE_PARAMS, CLIENT_TYPE_APP2));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][NQS_KEY_ACTION_STATUS].asInt(), 0);
  EXPECT_FALSE(got[0].isMember(NQS_KEY_SLANT));
  // The pass-through set stores nothing and still answers 1, with zeros.
  SetPair(5, 4);
  EXPECT_EQ(ActionStatus(Ask(m)), 1);
  const std::vector<Json::Value> udp = Ask(Msg(NQS_MSG_GET_WEAVE_PARAMS, CLIENT_TYPE_APP2));
  ASSERT_EQ(udp.size(), 1u);
  EXPECT_EQ(udp[0][NQS_KEY_SLANT].asDouble(), 0.0);
}

// A value the set's computation fails on is refused (status 0), nothing stored.
TEST_F(WeaveRequestTest, ValuesTheSetCannotWeaveWithAreRefused) {
  struct Case {
    int platform, module;
    const char* key;
    Json::Value value;
    int status;
  };
  // The limits depend on the pair: a period of 0.25 is accepted by (2, 1), while (1, 0) refuses
  // 0.75 because it becomes the integer 0. For the int32 fields 2147483648 is one above the
  // maximum and refused, and -2147483648 is the minimum and accepted.
  const std::vector<Case> cases = {
      {2, 1, NQS_KEY_PERIOD, 0, 0},         // eye-position set divides by the period
      {2, 1, NQS_KEY_PERIOD, -5.5, 0},
      {2, 1, NQS_KEY_PERIOD, 0.25, 1},
      {1, 1, NQS_KEY_PERIOD, 1e39, 0},      // beyond a float
      {1, 0, NQS_KEY_PERIOD, 0.75, 0},      // camera-image set: truncates to 0
      {1, 0, NQS_KEY_PERIOD, 3e9, 0},       // beyond int32
      {1, 0, NQS_KEY_PERIOD, -4.0, 1},      // its remainder works with a negative period
      {1, 0, NQS_KEY_PERIOD, 12.0, 1},
      {2, 1, NQS_KEY_SLANT, std::numeric_limits<double>::infinity(), 0},
      {2, 1, NQS_KEY_CAMERA_X, 1e12, 0},    // not an int32
      {2, 1, NQS_KEY_FACE_WIDTH, 2147483648.0, 0},
      {2, 1, NQS_KEY_FACE_WIDTH, -2147483648.0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.value.toStyledString());
    // Undoes what an accepted case stored, so that each case starts from the saved sets and their
    // order does not matter.
    RestoreSets();
    SetPair(c.platform, c.module);
    const std::vector<Json::Value> before = Ask(Msg(NQS_MSG_GET_WEAVE_PARAMS, CLIENT_TYPE_APP2));
    Json::Value m = SetWeave();
    m[c.key] = c.value;
    // A valid slant goes along with the value under test: it must be stored if the request is
    // accepted and dropped if it is refused. The key is compared as std::string because comparing
    // two const char* would compare addresses. A slant case keeps its own value, so an accepted
    // one would have to use 0.375.
    m[NQS_KEY_SLANT] = c.key == std::string(NQS_KEY_SLANT) ? c.value : Json::Value(0.375);
    EXPECT_EQ(ActionStatus(Ask(m)), c.status);
    const std::vector<Json::Value> after = Ask(Msg(NQS_MSG_GET_WEAVE_PARAMS, CLIENT_TYPE_APP2));
    ASSERT_EQ(after.size(), 1u);
    if (c.status == 0) {
      // The whole answer is compared, so a refused request that still stored its good slant would
      // fail here.
      EXPECT_EQ(after[0], before[0]);
    } else {
      EXPECT_EQ(after[0][NQS_KEY_SLANT].asDouble(), 0.375);
    }
  }
}

}  // namespace
