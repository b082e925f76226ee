// The client protocol's queries, options and weave-parameter requests walked
// as a client would: every request gets the answer the protocol gives it; the
// requests forwarded to the module come back from a module program; and a
// weave-parameter change shows in the next weave broadcast.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using namespace systest;

constexpr DWORD WAIT_MS = 5000;

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed on return. Empty text still creates the file, which the go1 and go2 signals below
// depend on.
void WriteFile(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }


// The message carries the type CLIENT_TYPE_APP2, so it suits a client registered as that. If a
// member is listed twice, the last value wins.
Json::Value Request(int number, const std::vector<std::pair<const char*, Json::Value>>& members = {}) {
  Json::Value m = NqsNewMessage(number, CLIENT_TYPE_APP2);
  for (const auto& kv : members) m[kv.first] = kv.second;
  return m;
}

// Members compared by their text on the wire (1 and 1u alike); a null
// expected value only asks that the member is there.
void ExpectMembers(const Json::Value& got, const std::vector<std::pair<const char*, Json::Value>>& expected) {
  // A failed ASSERT leaves only this helper, not the test that called it, so the caller goes on
  // with its next case.
  for (const auto& kv : expected) {
    ASSERT_TRUE(got.isMember(kv.first)) << kv.first << " in " << NqsWriteText(got);
    if (!kv.second.isNull()) {
      EXPECT_EQ(NqsWriteText(got[kv.first]), NqsWriteText(kv.second)) << kv.first;
    }
  }
}

// Nothing comes back for msg: the next message is the answer to a 43 sent after it.
void ExpectNoAnswer(Client& c, const Json::Value& msg) {
  // The version request serves as a marker: an answer to msg would arrive ahead of the version
  // answer and be read in its place. This proves silence without waiting for a timeout. If msg is
  // answered after all, the version answer stays unread and the next check on this client reads
  // it.
  ASSERT_TRUE(c.Send(msg));
  ASSERT_TRUE(c.Send(Request(NQS_MSG_GET_VERSION)));
  Json::Value next;
  ASSERT_TRUE(c.Receive(&next, WAIT_MS));
  EXPECT_EQ(next[NQS_KEY_SERVER_MSG].asInt(), NQS_MSG_VERSION) << NqsWriteText(msg) << " -> " << NqsWriteText(next);
}

TEST(Catalogue, EveryRequestGetsItsAnswer) {
  Installation inst;
  inst.AddProgram("CheckNetIsolation");
  ASSERT_TRUE(inst.StartService());
  auto app = Client::Connect(inst.WaitServicePort(WAIT_MS));
  ASSERT_TRUE(app);
  ASSERT_EQ(app->Register(CLIENT_TYPE_APP2), 0);
  // Status-change notices would come between the answers: this client opts out.
  Json::Value optOut = Request(NQS_MSG_SET_CLIENT_CONTROL, {{NQS_KEY_CLIENT_CONTROL, NQS_CONTROL_NO_STATUS_NOTICE}});
  // The acknowledgement is consumed here, because the loop below takes whatever message comes next
  // as the answer to its own request.
  ASSERT_TRUE(app->Send(optOut));
  Json::Value optedOut;
  ASSERT_TRUE(app->ReceiveMsg(NQS_MSG_SET_CLIENT_CONTROL_ACK, &optedOut, WAIT_MS));

  struct Case {
    Json::Value request;
    int answer;
    std::vector<std::pair<const char*, Json::Value>> members;
  };
  // A default Json::Value is null, which ExpectMembers takes as a check for presence alone.
  const Json::Value any;  // present, any value
  // The order matters, since the cases share one connection and one service and later ones read
  // what earlier ones set. Face width 1.6 is refused with status 3 and 1.25 is accepted, so the
  // query after them must give 1.25. Likewise slant 0.15 and face width 64 are stored, a period of
  // 0 is refused with action status 0, and the last query must still show 0.15 and 64.
  const std::vector<Case> cases = {
      {Request(NQS_MSG_GET_VERSION), NQS_MSG_VERSION,
       {{NQS_KEY_NQSERVER_VER, "5.1.x.x"}, {NQS_KEY_PROTOCOL_VER, "3.0.4"}, {NQS_KEY_ON_OFF_EYETRACK, 2},
        {NQS_KEY_ON_OFF_3DFILM, 2}}},
      {Request(NQS_MSG_GET_FEATURES), NQS_MSG_FEATURES, {{NQS_KEY_FEATURE_0, any}}},
      {Request(NQS_MSG_GET_STATUS_WORDS), NQS_MSG_STATUS_WORDS, {{NQS_KEY_STATUS_0, any}, {NQS_KEY_STATUS_1, any}}},
      {Request(NQS_MSG_GET_PLATFORM_STATUS), NQS_MSG_PLATFORM_STATUS, {{NQS_KEY_PLATFORM_STATUS, any}}},
      {Request(NQS_MSG_CHECK_COMPANION_APP), NQS_MSG_COMPANION_APP, {{NQS_KEY_STATUS, 2}}},
      {Request(NQS_MSG_GET_LDC_PATH), NQS_MSG_LDC_PATH, {{NQS_KEY_LDC_FULLPATH, ""}, {NQS_KEY_ACTION_STATUS, 2}}},
      {Request(NQS_MSG_GET_LDC_DATA), NQS_MSG_LDC_DATA,
       {{NQS_KEY_LDC_DATA_NAME, ""}, {NQS_KEY_LDC_DIMENSION, 0}, {NQS_KEY_ACTION_STATUS, 2}}},
      {Request(NQS_MSG_GET_PLATFORM_LIST), NQS_MSG_PLATFORM_LIST,
       {{NQS_KEY_CURRENT_PLATFORM, "Morlen"}, {NQS_KEY_PLATFORM_NUM, 7}, {"PLATFORM_0", "Norlund"},
        {"PLATFORM_2", "Belcor27"}, {"PLATFORM_6", "Switchable27"}}},
      {Request(NQS_MSG_GET_EYETRACK_MODULE_LIST), NQS_MSG_EYETRACK_MODULE_LIST,
       {{NQS_KEY_CURRENT_EYETRACK_MODULE, "Tobii"}, {NQS_KEY_EYETRACK_MODULE_NUM, any}, {"EYETRACK_MODULE_0", any}}},
      {Request(NQS_MSG_SELECT_PLATFORM, {{NQS_KEY_SELECTED_ITEM, "Morlen"}}), NQS_MSG_SELECT_PLATFORM_ACK,
       {{NQS_KEY_STATUS, 2}}},
      {Request(NQS_MSG_SELECT_EYETRACK_MODULE, {{NQS_KEY_SELECTED_ITEM, "Tobii"}}),
       NQS_MSG_SELECT_EYETRACK_MODULE_ACK, {{NQS_KEY_STATUS, 2}}},
      // No module connected: the service answers for it.
      {Request(NQS_MSG_GET_EYETRACK_CAMERA_LIST), NQS_MSG_EYETRACK_CAMERA_LIST,
       {{NQS_KEY_SOURCE_SOCK, 0}, {NQS_KEY_SOURCE_TYPE, 0}, {NQS_KEY_EYETRACK_CAMERA_NUM, 0}}},
      {Request(NQS_MSG_SELECT_EYETRACK_CAMERA, {{NQS_KEY_SELECTED_ITEM, "cam"}}), NQS_MSG_SELECT_EYETRACK_CAMERA_ACK,
       {{NQS_KEY_STATUS, 3}, {NQS_KEY_SELECTED_ITEM, "cam"}, {NQS_KEY_SOURCE_SOCK, 0}}},
      {Request(NQS_MSG_SET_CLIENT_CONTROL, {{NQS_KEY_CLIENT_CONTROL, 2}}), NQS_MSG_SET_CLIENT_CONTROL_ACK,
       {{NQS_KEY_CLIENT_CONTROL, 2}, {NQS_KEY_STATUS, 1}}},
      {Request(NQS_MSG_GET_CLIENT_CONTROL), NQS_MSG_CLIENT_CONTROL, {{NQS_KEY_CLIENT_CONTROL, 2}, {NQS_KEY_STATUS, 1}}},
      {Request(NQS_MSG_SET_EYETRACK_OPTION,
               {{NQS_KEY_TRHESHOLD_SPEED, 2.5}, {NQS_KEY_TRHESHOLD_VARIANCE, 0.5}, {NQS_KEY_CHECK_ENABLE, 1}}),
       NQS_MSG_SET_EYETRACK_OPTION_ACK, {}},
      {Request(NQS_MSG_SET_FACE_WIDTH, {{NQS_KEY_FACE_WIDTH, 1.6}}), NQS_MSG_SET_FACE_WIDTH_ACK, {{NQS_KEY_STATUS, 3}}},
      {Request(NQS_MSG_SET_FACE_WIDTH, {{NQS_KEY_FACE_WIDTH, 1.25}}), NQS_MSG_SET_FACE_WIDTH_ACK,
       {{NQS_KEY_STATUS, 1}}},
      {Request(NQS_MSG_GET_FACE_WIDTH), NQS_MSG_FACE_WIDTH, {{NQS_KEY_FACE_WIDTH, 1.25}}},
      {Request(NQS_MSG_SET_TOBII_OPTION, {{NQS_KEY_CAMERA_X, 3}, {NQS_KEY_SLANT, 1e300}}), NQS_MSG_SET_TOBII_OPTION_ACK,
       {}},
      {Request(NQS_MSG_REG_UWP_APP_TO_SYS_EXEMPT_POOL, {{NQS_KEY_APP_NAME, "calc.exe & x_8wekyb3d8bbwe"}}),
       NQS_MSG_REG_UWP_APP_TO_SYS_EXEMPT_POOL_ACK, {{NQS_KEY_STATUS, 2}}},
      {Request(NQS_MSG_REG_UWP_APP_TO_SYS_EXEMPT_POOL, {{NQS_KEY_APP_NAME, "Contoso.Viewer_1a2b3c4d5e6f7"}}),
       NQS_MSG_REG_UWP_APP_TO_SYS_EXEMPT_POOL_ACK, {{NQS_KEY_STATUS, 1}}},
      // Weave parameters.
      {Request(NQS_MSG_SET_DUALCAMERA_PARAMS,
               {{NQS_KEY_MODE, 1}, {NQS_KEY_OPTION, 0x30002}, {NQS_KEY_PERIOD, 5.5}, {NQS_KEY_SLANT, 0.2}}),
       NQS_MSG_SET_DUALCAMERA_PARAMS_ACK, {{NQS_KEY_ACTION_STATUS, 1}}},
      {Request(NQS_MSG_SET_DEFAULT_PARAMS_OFFSET,
               {{NQS_KEY_PLATFORM, 2}, {NQS_KEY_EYETRACK, 1}, {NQS_KEY_MODE, 1}, {NQS_KEY_MASK, 0x41},
                {NQS_KEY_CAMERA_X, -8}, {NQS_KEY_PERIOD, 0.5}}),
       NQS_MSG_SET_DEFAULT_PARAMS_OFFSET_ACK, {{NQS_KEY_PLATFORM, 2}, {NQS_KEY_EYETRACK, 1}, {NQS_KEY_ACTION_STATUS, 1}}},
      {Request(NQS_MSG_GET_DEFAULT_PARAMS_OFFSET, {{NQS_KEY_PLATFORM, 2}, {NQS_KEY_EYETRACK, 1}}),
       NQS_MSG_DEFAULT_PARAMS_OFFSET,
       {{NQS_KEY_CAMERA_X, -8}, {NQS_KEY_PERIOD, 0.5}, {NQS_KEY_SLANT, 0.0}, {NQS_KEY_ACTION_STATUS, 1}}},
      // Morlen with Tobii: the set of the current pair.
      {Request(NQS_MSG_SET_WEAVE_PARAMS, {{NQS_KEY_SLANT, 0.15}, {NQS_KEY_FACE_WIDTH, 64}}),
       NQS_MSG_SET_WEAVE_PARAMS_ACK, {{NQS_KEY_ACTION_STATUS, 1}}},
      {Request(NQS_MSG_SET_WEAVE_PARAMS, {{NQS_KEY_PERIOD, 0}}), NQS_MSG_SET_WEAVE_PARAMS_ACK,
       {{NQS_KEY_ACTION_STATUS, 0}}},
      {Request(NQS_MSG_GET_WEAVE_PARAMS), NQS_MSG_WEAVE_PARAMS,
       {{NQS_KEY_SLANT, 0.15}, {NQS_KEY_FACE_WIDTH, 64}, {NQS_KEY_PERIOD, any}, {NQS_KEY_ACTION_STATUS, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(NqsWriteText(c.request));
    ASSERT_TRUE(app->Send(c.request));
    Json::Value got;
    // Receive takes the next message whatever its number, unlike ReceiveMsg, which is given the
    // number to wait for. A stray or doubled message therefore fails the case it lands in instead
    // of being skipped.
    ASSERT_TRUE(app->Receive(&got, WAIT_MS));
    EXPECT_EQ(got[NQS_KEY_SERVER_MSG].asInt(), c.answer) << NqsWriteText(got);
    EXPECT_EQ(got[NQS_KEY_CLIENT_TYPE].asInt(), CLIENT_TYPE_APP2);
    ExpectMembers(got, c.members);
  }
  // The installed CheckNetIsolation program leaves its arguments in this file, so the line shows
  // that the accepted name reached it as a single -n argument.
  EXPECT_TRUE(WaitForFileText(inst.Dir() / "loopback_exempt.txt",
                              "[LoopbackExempt] [-a] [-n=Contoso.Viewer_1a2b3c4d5e6f7]\n", WAIT_MS));
  // The name with the ampersand was refused with status 2 and must not have reached the program.
  // Waiting for the accepted name's line first keeps this check from passing merely because the
  // file was not written yet.
  EXPECT_EQ(ReadFile(inst.Dir() / "loopback_exempt.txt").find("calc.exe"), std::string::npos);

  // Requests that get no answer: the tray's device status from an application,
  // the module's and the display peer's reports from an application, rejected
  // weave-parameter requests, a screen width nobody awaits.
  for (const Json::Value& m : {
           // Several of these are close to requests answered above: option 0x30001 where 0x30002
           // was taken, an offset for platform 1 without a mask where platform 2 with one was
           // taken, and an offset query for the pair 2 and 2 where 2 and 1 was answered.
           Request(NQS_MSG_GET_DEVICE_STATUS),
           Request(NQS_MSG_SHOW_EYETRACK_IMAGE),
           Request(NQS_MSG_EYETRACK_STATUS, {{NQS_KEY_ETSTATUS, 1}}),
           Request(NQS_MSG_CAMERA_STATUS, {{NQS_KEY_CURRENT_CAMERA_STATUS, 5}}),
           Request(NQS_MSG_PEER_3DFILM_ACK, {{NQS_KEY_STATUS, 1}}),
           Request(NQS_MSG_PEER_DEFAULT_PARAMS, {{NQS_KEY_STATUS, 3}}),
           Request(NQS_MSG_SCREEN_WIDTH, {{NQS_KEY_STATUS, 1}, {NQS_KEY_SCREEN_WIDTH, 1920}}),
           Request(NQS_MSG_SET_DUALCAMERA_PARAMS, {{NQS_KEY_MODE, 1}, {NQS_KEY_OPTION, 0x30001}}),
           Request(NQS_MSG_SET_DEFAULT_PARAMS_OFFSET, {{NQS_KEY_PLATFORM, 1}, {NQS_KEY_EYETRACK, 1}, {NQS_KEY_MODE, 1}}),
           Request(NQS_MSG_GET_DEFAULT_PARAMS_OFFSET, {{NQS_KEY_PLATFORM, 2}, {NQS_KEY_EYETRACK, 2}}),
       }) {
    ExpectNoAnswer(*app, m);
  }
}

// The module program the service starts for an eye-tracking request answers
// the requests the service forwards to it; the answers reach the asker.
TEST(Catalogue, ForwardedRequestsComeBackFromTheModule) {
  Installation inst;
  // The test module is installed under the name NOVIQVaru, which is the program the service starts
  // when eye tracking is turned on.
  inst.AddProgram("noviq_systest_module", "NOVIQVaru");
  platform::ChildProcess* service = inst.StartService();
  ASSERT_TRUE(service);
  // Being declared after inst, the reaper is destroyed before it, while the installation is still
  // there.
  ModuleReaper reaper(inst, service);
  const uint16_t port = inst.WaitServicePort(WAIT_MS);
  // Two clients of different types make a misdirected answer visible: one turns eye tracking on,
  // the other sends the requests to be forwarded.
  auto launcher = Client::Connect(port);
  auto asker = Client::Connect(port);
  ASSERT_TRUE(launcher && asker);
  ASSERT_EQ(launcher->Register(CLIENT_TYPE_APP1), 0);
  ASSERT_EQ(asker->Register(CLIENT_TYPE_APP3), 0);
  Json::Value ask = NqsNewMessage(NQS_MSG_TURN_EYETRACK, CLIENT_TYPE_APP1);
  ask[NQS_KEY_ON_OFF_OPTION] = 1;
  ASSERT_TRUE(launcher->Send(ask));
  // Started and confirmed: its 19 is answered with 21, its 22 reports the camera.
  ASSERT_TRUE(inst.WaitForLog("Started EyeTrack module ok", 30000)) << inst.ReadLogs();
  const fs::path events = inst.Dir() / "module_events.txt";
  ASSERT_TRUE(WaitForFileText(events, "START", WAIT_MS));

  Json::Value got;
  // The start being logged does not mean that requests are forwarded yet, so the list is asked for
  // up to 50 times with 100 ms between tries. If the count stays 0, the last answer is kept in got
  // and the checks below fail on it.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(asker->Send(NqsNewMessage(NQS_MSG_GET_EYETRACK_CAMERA_LIST, CLIENT_TYPE_APP3)));
    ASSERT_TRUE(asker->ReceiveMsg(NQS_MSG_EYETRACK_CAMERA_LIST, &got, WAIT_MS));
    if (got[NQS_KEY_EYETRACK_CAMERA_NUM].asInt() != 0) break;  // answered by the service until the module registers
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(got[NQS_KEY_CLIENT_TYPE].asInt(), CLIENT_TYPE_APP3);
  EXPECT_EQ(got[NQS_KEY_EYETRACK_CAMERA_NUM].asInt(), 2);
  EXPECT_EQ(got[NQS_KEY_CURRENT_EYETRACK_CAMERA].asString(), "SimCam 0");
  EXPECT_EQ(got["EYETRACK_CAMERA_1"].asString(), "SimCam 1");
  // The service's own answer, given when no module is connected, has 0 here, so a nonzero value
  // marks an answer that went through the module. The value must also fit in 32 bits.
  const uint64_t source = got[NQS_KEY_SOURCE_SOCK].asUInt64();
  EXPECT_NE(source, 0u);
  EXPECT_LT(source, 1ull << 32);

  Json::Value select = NqsNewMessage(NQS_MSG_SELECT_EYETRACK_CAMERA, CLIENT_TYPE_APP3);
  select[NQS_KEY_SELECTED_ITEM] = "SimCam 1";
  ASSERT_TRUE(asker->Send(select));
  ASSERT_TRUE(asker->ReceiveMsg(NQS_MSG_SELECT_EYETRACK_CAMERA_ACK, &got, WAIT_MS));
  EXPECT_EQ(got[NQS_KEY_CLIENT_TYPE].asInt(), CLIENT_TYPE_APP3);
  // The source type must name the asker and not the module that produced the answer. Status 1
  // likewise sets this apart from the 3 that the service gives by itself when no module is
  // connected.
  EXPECT_EQ(got[NQS_KEY_SOURCE_TYPE].asInt(), CLIENT_TYPE_APP3);
  EXPECT_EQ(got[NQS_KEY_STATUS].asInt(), 1);
  EXPECT_EQ(got[NQS_KEY_SELECTED_ITEM].asString(), "SimCam 1");

  // This request brings no reply, so the only evidence that it was forwarded is the line in the
  // module's event file.
  ASSERT_TRUE(asker->Send(NqsNewMessage(NQS_MSG_SHOW_EYETRACK_IMAGE, CLIENT_TYPE_APP3)));
  EXPECT_TRUE(WaitForFileText(events, "SHOW", WAIT_MS));
  // The launcher got no answer meant for the asker.
  EXPECT_FALSE(launcher->ReceiveMsg(NQS_MSG_EYETRACK_CAMERA_LIST, &got, 200));
}

// The broadcast carries its numbers as strings, and asCString needs a string value. Text that
// holds no number gives 0.
double Num(const Json::Value& text) { return std::strtod(text.asCString(), nullptr); }

// The simulated controller on the CH341 link: broadcasts go out only while it is ready.
bool StartY6Sim(Installation& inst) {
  // The simulator counts as up once its port file exists, which is polled for about 10 s (1000
  // tries of 10 ms). A false return covers both a failed start and a missing file.
  inst.AddProgram("y6sim");
  const fs::path fixture = fs::path(NOVIQ_SOURCE_DIR) / "sim/y6/fixtures/y6_default.ini";
  if (inst.Start("y6sim", {"--fixture", fixture.string()}) == nullptr) return false;
  const fs::path marker = inst.Dir() / "run" / "y6sim.port";
  for (int i = 0; i < 1000 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return fs::exists(marker);
}

// With broadcast mode 2 the broadcast carries the weave values: after a 101
// the next one is computed with the new slant (three times the set's value).
TEST(Catalogue, SetWeaveParamsChangesTheNextBroadcast) {
  Installation inst;
  // The simulator comes before the service, so the controller can already be found when the
  // service looks for it.
  ASSERT_TRUE(StartY6Sim(inst));
  platform::ChildProcess* service = inst.StartService();
  ASSERT_TRUE(service);
  ModuleReaper reaper(inst, service);
  const uint16_t port = inst.WaitServicePort(WAIT_MS);
  const std::string portText = std::to_string(port);

  // The two files are gates: the module's script stops at each AWAIT until the test creates the
  // file, which lets the test decide when each set of eye data is sent.
  const fs::path go1 = inst.Dir() / "go1", go2 = inst.Dir() / "go2";
  const fs::path moduleScript = inst.Dir() / "module.script";
  Json::Value camera = NqsNewMessage(NQS_MSG_CAMERA_STATUS, CLIENT_TYPE_EYETRACK_MODULE);
  camera[NQS_KEY_CURRENT_CAMERA_STATUS] = 1;
  // Both sends carry the same eye data, so a difference between the two broadcasts can come only
  // from the weave parameters changed in between.
  WriteFile(moduleScript, "SEND " + ScriptLine(camera) + "\nAWAIT " + go1.string() + "\nSEND " +
                              ScriptLine(WorkedExampleEyeData(1)) + "\nAWAIT " + go2.string() + "\nSEND " +
                              ScriptLine(WorkedExampleEyeData(1)) + "\n");
  const fs::path moduleResult = inst.Dir() / "module.txt";
  // The service starts this program itself, so its arguments come from a file, one to a line, in
  // the same order as those passed directly to NOVIQTray below. The file must be in place before
  // eye tracking is turned on.
  WriteFile(inst.Dir() / "NOVIQVaru.args",
            portText + "\n5\n" + moduleResult.string() + "\n60000\n" + moduleScript.string() + "\n");
  inst.AddProgram("noviq_systest_client", "NOVIQVaru");

  Json::Value mode = NqsNewMessage(NQS_MSG_SET_BROADCAST_MODE, CLIENT_TYPE_TRAY);
  mode[NQS_KEY_BROADCAST_MODE] = 2;
  mode[NQS_KEY_STATISTICS_EN] = 0;
  mode[NQS_KEY_3DSHOW_EN] = 0;
  const fs::path trayScript = inst.Dir() / "tray.script";
  WriteFile(trayScript, "SEND " + ScriptLine(mode) + "\n");
  const fs::path trayResult = inst.Dir() / "tray.txt";
  inst.AddProgram("noviq_systest_client", "NOVIQTray");
  inst.Start("NOVIQTray", {portText, "7", trayResult.string(), "60000", trayScript.string()});
  // Message 108 in the tray's result has to come before the first eye data is released, otherwise
  // the first broadcast could go out without the weave values.
  ASSERT_TRUE(WaitForFileText(trayResult, "MSG 108", WAIT_MS));

  auto app = Client::Connect(port);
  ASSERT_TRUE(app);
  ASSERT_EQ(app->Register(CLIENT_TYPE_APP1), 0);
  Json::Value ask = NqsNewMessage(NQS_MSG_TURN_EYETRACK, CLIENT_TYPE_APP1);
  ask[NQS_KEY_ON_OFF_OPTION] = 1;
  ASSERT_TRUE(app->Send(ask));
  // Both the controller and the module client must be ready before go1 is created. Eye data sent
  // earlier would bring no broadcast, and the wait for the first one would run out.
  ASSERT_TRUE(inst.WaitForLog("ready=1", 40000)) << inst.ReadLogs();
  ASSERT_TRUE(WaitForFileText(moduleResult, "ACK 0", 30000)) << inst.ReadLogs();

  WriteFile(go1, "");
  Json::Value first;
  ASSERT_TRUE(app->ReceiveMsg(NQS_MSG_WEAVE_BROADCAST, &first, WAIT_MS));
  ASSERT_TRUE(first.isMember(NQS_KEY_SLANT));

  Json::Value set = NqsNewMessage(NQS_MSG_SET_WEAVE_PARAMS, CLIENT_TYPE_APP1);
  set[NQS_KEY_SLANT] = 0.1;
  ASSERT_TRUE(app->Send(set));
  Json::Value ack;
  // The acknowledgement is awaited before go2 is created, so the second eye data cannot overtake
  // the new slant.
  ASSERT_TRUE(app->ReceiveMsg(NQS_MSG_SET_WEAVE_PARAMS_ACK, &ack, WAIT_MS));
  EXPECT_EQ(ack[NQS_KEY_ACTION_STATUS].asInt(), 1);

  WriteFile(go2, "");
  Json::Value second;
  ASSERT_TRUE(app->ReceiveMsg(NQS_MSG_WEAVE_BROADCAST, &second, WAIT_MS));
  // The set's slant of 0.1 is broadcast as 3 * 0.1 = 0.3.
  EXPECT_NEAR(Num(second[NQS_KEY_SLANT]), 0.3, 1e-6);
  // The first broadcast must be clearly away from 0.3, or the check above would also pass if the
  // request had changed nothing.
  EXPECT_GT(std::abs(Num(first[NQS_KEY_SLANT]) - 0.3), 0.01);
  // LX stays the same because the eye data did, which shows that the new slant did not disturb the
  // eye position.
  EXPECT_EQ(second[NQS_KEY_LX], first[NQS_KEY_LX]);
}

}  // namespace
