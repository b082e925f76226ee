// The road of an eye-data sample through the real NOVIQService: a module client
// sends eye data, the application clients that asked for eye tracking get the
// weave broadcast, the tray and a client that did not ask get none.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "harness.h"

namespace {

using namespace systest;

constexpr DWORD WAIT_MS = kStepMs;

double Num(const Json::Value& text) { return std::strtod(text.asCString(), nullptr); }

void WriteFile(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }

// The simulated Y6 controller, reached by the CH341 stand-in: the weave
// broadcast goes out only while the device is ready.
platform::ChildProcess* StartY6Sim(Installation& inst) {
  inst.AddProgram("y6sim");
  const fs::path fixture = fs::path(NOVIQ_SOURCE_DIR) / "sim/y6/fixtures/y6_default.ini";
  platform::ChildProcess* sim =
      inst.Start("y6sim", {"--writes", (inst.Dir() / "y6writes.txt").string(), "--fixture", fixture.string()});
  const fs::path marker = inst.Dir() / "run" / "y6sim.port";
  for (int i = 0; i < 1000 && sim != nullptr && !fs::exists(marker); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fs::exists(marker) ? sim : nullptr;
}

TEST(WeaveRoad, EyeDataReachesTheClientsThatAskedForEyeTracking) {
  Installation inst;
  // Session 0: the launcher leaves the tray to this test.
  inst.SetConsoleSession("0");
  ASSERT_NE(StartY6Sim(inst), nullptr);
  ASSERT_TRUE(inst.StartService());
  const uint16_t port = inst.WaitServicePort(WAIT_MS);
  ASSERT_NE(port, 0);
  const std::string portText = std::to_string(port);

  // The module client, the module program of the installation: the service
  // starts it (without arguments: it reads them from NOVIQVaru.args) for the
  // first eye-tracking request. It reports its camera running, then sends the
  // samples when the test says so.
  const fs::path go1 = inst.Dir() / "go1", go2 = inst.Dir() / "go2";
  const fs::path moduleScript = inst.Dir() / "module.script";
  Json::Value camera = NqsNewMessage(NQS_MSG_CAMERA_STATUS, CLIENT_TYPE_EYETRACK_MODULE);
  camera[NQS_KEY_CURRENT_CAMERA_STATUS] = 1;
  WriteFile(moduleScript, "SEND " + ScriptLine(camera) + "\nAWAIT " + go1.string() + "\nSEND " + ScriptLine(WorkedExampleEyeData(1)) +
                              "\nAWAIT " + go2.string() + "\nSEND " + ScriptLine(WorkedExampleEyeData(0)) + "\n");
  const fs::path moduleResult = inst.Dir() / "module.txt";
  WriteFile(inst.Dir() / "NOVIQVaru.args",
            portText + "\n5\n" + moduleResult.string() + "\n60000\n" + moduleScript.string() + "\n");
  inst.AddProgram("noviq_systest_client", "NOVIQVaru");

  // The tray asks for eye tracking too and switches the broadcast to mode 2.
  Json::Value mode = NqsNewMessage(NQS_MSG_SET_BROADCAST_MODE, CLIENT_TYPE_TRAY);
  mode[NQS_KEY_BROADCAST_MODE] = 2;
  mode[NQS_KEY_STATISTICS_EN] = 0;
  mode[NQS_KEY_3DSHOW_EN] = 0;
  Json::Value trayAsk = NqsNewMessage(NQS_MSG_TURN_EYETRACK, CLIENT_TYPE_TRAY);
  trayAsk[NQS_KEY_ON_OFF_OPTION] = 1;
  const fs::path trayScript = inst.Dir() / "tray.script";
  WriteFile(trayScript, "SEND " + ScriptLine(mode) + "\nSEND " + ScriptLine(trayAsk) + "\n");
  const fs::path trayResult = inst.Dir() / "tray.txt";
  inst.AddProgram("noviq_systest_client", "NOVIQTray");
  inst.Start("NOVIQTray", {portText, "7", trayResult.string(), "30000", trayScript.string()});
  ASSERT_TRUE(WaitForFileText(trayResult, "ACK 0", WAIT_MS));

  auto app1 = Client::Connect(port);
  auto app2 = Client::Connect(port);
  auto idle = Client::Connect(port);
  ASSERT_TRUE(app1 && app2 && idle);
  ASSERT_EQ(app1->Register(CLIENT_TYPE_APP1), 0);
  ASSERT_EQ(app2->Register(CLIENT_TYPE_APP1), 0);
  ASSERT_EQ(idle->Register(CLIENT_TYPE_APP1), 0);
  Json::Value ask = NqsNewMessage(NQS_MSG_TURN_EYETRACK, CLIENT_TYPE_APP1);
  ask[NQS_KEY_ON_OFF_OPTION] = 1;
  Json::Value ack;
  for (auto* app : {app1.get(), app2.get()}) {
    ASSERT_TRUE(app->Send(ask));
    ASSERT_TRUE(app->ReceiveMsg(NQS_MSG_TURN_EYETRACK_ACK, &ack, WAIT_MS)) << "no reply to SERVER_MSG 27";
  }
  // The tray's broadcast mode 2 (SERVER_MSG 107) is confirmed with 108 and
  // puts the weaving values into every broadcast.
  ASSERT_TRUE(WaitForFileText(trayResult, "MSG 108", WAIT_MS)) << ReadFile(trayResult);
  // The watchdog's ready check (every 16 s) makes the attached device ready.
  ASSERT_TRUE(inst.WaitForLog("ready=1", kReadyWaitMs)) << inst.ReadLogs();

  ASSERT_TRUE(WaitForFileText(moduleResult, "ACK 0", WAIT_MS));
  WriteFile(go1, "");
  Json::Value first[2];
  ASSERT_TRUE(app1->ReceiveMsg(NQS_MSG_WEAVE_BROADCAST, &first[0], WAIT_MS));
  ASSERT_TRUE(app2->ReceiveMsg(NQS_MSG_WEAVE_BROADCAST, &first[1], WAIT_MS));
  for (const Json::Value& b : first) {
    EXPECT_EQ(b[NQS_KEY_CLIENT_TYPE].asInt(), CLIENT_TYPE_BROADCAST);
    EXPECT_EQ(b[NQS_KEY_FACE_NUM].asInt(), 1);
    EXPECT_EQ(b[NQS_KEY_LX].asDouble(), -30.0);
    EXPECT_EQ(b[NQS_KEY_RZ].asDouble(), 600.0);
    EXPECT_EQ(b[NQS_KEY_FX].asUInt(), 4294967284u);  // -12 as its 32-bit pattern
    EXPECT_EQ(b[NQS_KEY_FW].asUInt(), 166u);         // the viewing distance
    EXPECT_EQ(b[NQS_KEY_CAMERAX].asString(), "1920");
    EXPECT_FALSE(b.isMember(NQS_KEY_HT));
    ASSERT_TRUE(b.isMember(NQS_KEY_SLANT) && b.isMember(NQS_KEY_PITCH) && b.isMember(NQS_KEY_CTVIEW)) << b;
    EXPECT_NEAR(Num(b[NQS_KEY_SLANT]), -0.775824, 1e-6);
    EXPECT_NEAR(Num(b[NQS_KEY_PITCH]), 4.802202, 1e-6);
    EXPECT_NEAR(Num(b[NQS_KEY_CTVIEW]), 11.33953, 6e-6);
  }
  EXPECT_EQ(first[0][NQS_KEY_CNT], first[1][NQS_KEY_CNT]);

  WriteFile(go2, "");
  Json::Value second;
  ASSERT_TRUE(app1->ReceiveMsg(NQS_MSG_WEAVE_BROADCAST, &second, WAIT_MS));
  EXPECT_EQ(second[NQS_KEY_FACE_NUM].asInt(), 0);
  for (const char* key : {NQS_KEY_SLANT, NQS_KEY_PITCH, NQS_KEY_CTVIEW, NQS_KEY_LX, NQS_KEY_RZ, NQS_KEY_FX, NQS_KEY_FW}) {
    EXPECT_EQ(second[key], first[0][key]) << key;
  }
  EXPECT_EQ(second[NQS_KEY_CNT].asUInt(), first[0][NQS_KEY_CNT].asUInt() + 1);
  ASSERT_TRUE(app2->ReceiveMsg(NQS_MSG_WEAVE_BROADCAST, &second, WAIT_MS));

  Json::Value none;
  EXPECT_FALSE(idle->ReceiveMsg(NQS_MSG_WEAVE_BROADCAST, &none, 300));
  EXPECT_EQ(ReadFile(trayResult).find("MSG 7\n"), std::string::npos);
  EXPECT_EQ(ReadFile(moduleResult).find("MSG 7\n"), std::string::npos);
}

}  // namespace
