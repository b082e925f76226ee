// NOVIQService in a temporary installation folder: start-up, greeting,
// registration, port table, single instance, stop message and bad input.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "harness.h"
#include "harness_registry.h"

namespace {

using namespace systest;

constexpr DWORD WAIT_MS = kStepMs;

TEST(ServiceSystem, GreetingBytesAreExact) {
  Installation inst;
  ASSERT_TRUE(inst.StartService());
  auto c = Client::Connect(inst.WaitServicePort(WAIT_MS));
  ASSERT_TRUE(c);
  const std::string greeting = c->ReceiveBytes(64, 1000);
  EXPECT_EQ(greeting, std::string("{\"CLIENT_TYPE\":254,\"SERVER_MSG\":1}") + '\0');
  EXPECT_EQ(greeting.size(), 35u);
  EXPECT_TRUE(inst.WaitForLog("NOVIQCore is running ...", WAIT_MS));
  EXPECT_NE(inst.ReadLogs().find("NOVIQCore v5.2.6.1 is starting ..."), std::string::npos);
}

TEST(ServiceSystem, RegistrationIsAnsweredWith4) {
  Installation inst;
  ASSERT_TRUE(inst.StartService());
  auto c = Client::Connect(inst.WaitServicePort(WAIT_MS));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(NqsNewMessage(NQS_MSG_NOTICE_CLIENT_TYPE, CLIENT_TYPE_APP1)));
  // The greeting, then the answer, byte for byte. An identified client may get
  // a status notice (83) at any time, so one may come before the answer.
  auto frame = [&c] {
    std::string bytes;
    while (bytes.empty() || bytes.back() != '\0') {
      const std::string next = c->ReceiveBytes(1, WAIT_MS);
      if (next.empty()) break;
      bytes += next;
    }
    return bytes;
  };
  EXPECT_EQ(frame(), std::string("{\"CLIENT_TYPE\":254,\"SERVER_MSG\":1}") + '\0');
  std::string answer = frame();
  while (answer.find("\"SERVER_MSG\":83") != std::string::npos) answer = frame();
  EXPECT_EQ(answer, std::string("{\"ACTION_STATUS\":0,\"CLIENT_TYPE\":1,\"SERVER_MSG\":4}\n") + '\0');
  // The same type again is "already of that type".
  EXPECT_EQ(c->Register(CLIENT_TYPE_APP1), 1);
}

TEST(ServiceSystem, SplitMessageIsDelivered) {
  Installation inst;
  ASSERT_TRUE(inst.StartService());
  auto c = Client::Connect(inst.WaitServicePort(WAIT_MS));
  ASSERT_TRUE(c);
  const std::string reg = NqsFrameMessage(NqsNewMessage(NQS_MSG_NOTICE_CLIENT_TYPE, CLIENT_TYPE_APP2));
  ASSERT_TRUE(c->SendRaw(reg.substr(0, 12)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(c->SendRaw(reg.substr(12)));
  Json::Value ack;
  ASSERT_TRUE(c->ReceiveMsg(NQS_MSG_CLIENT_TYPE_ACK, &ack, WAIT_MS));
  EXPECT_EQ(ack[NQS_KEY_ACTION_STATUS].asInt(), 0);
  EXPECT_EQ(ack[NQS_KEY_CLIENT_TYPE].asInt(), CLIENT_TYPE_APP2);
}

TEST(ServiceSystem, PortFallsBackWhenTheFirstTwoAreTaken) {
  auto first = platform::TcpListener::Listen(NQS_PORTS[0], 4);
  auto second = platform::TcpListener::Listen(NQS_PORTS[1], 4);
  ASSERT_TRUE(first && second) << "ports 9647 and 6143 must be free for this test";
  Installation inst;
  ASSERT_TRUE(inst.StartService());
  EXPECT_EQ(inst.PortIdx(), 2);
  auto c = Client::Connect(NQS_PORTS[2]);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ReceiveBytes(35, WAIT_MS), std::string(NqsGreetingFrame()));
  EXPECT_TRUE(inst.WaitForLog("NOVIQ listening thread working on port 25938.", WAIT_MS));
}

TEST(ServiceSystem, SecondInstanceIsRefused) {
  Installation inst;
  platform::ChildProcess* first = inst.StartService();
  ASSERT_TRUE(first);
  platform::ChildProcess* second = inst.Start("NOVIQService");
  ASSERT_TRUE(second);
  EXPECT_EQ(WaitExit(second, WAIT_MS), 0);
  EXPECT_TRUE(inst.WaitForLog(">>> NOVIQService already exists (2)!!!!!", WAIT_MS));
  // The first goes on serving.
  EXPECT_TRUE(first->IsRunning());
  auto c = Client::Connect(inst.WaitServicePort(WAIT_MS));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Register(CLIENT_TYPE_APP3), 0);
}

TEST(ServiceSystem, StopMessageEndsTheServiceWithZero) {
  Installation inst;
  // Session 0: the launcher leaves the tray to this test.
  inst.SetConsoleSession("0");
  platform::ChildProcess* svc = inst.StartService();
  ASSERT_TRUE(svc);
  ASSERT_TRUE(inst.WaitForLog("NOVIQCore is running ...", WAIT_MS));
  // A registered tray is asked to exit on the way out.
  inst.AddProgram("noviq_systest_client", "NOVIQTray");
  const fs::path result = inst.Dir() / "tray.txt";
  inst.Start("NOVIQTray", {std::to_string(inst.WaitServicePort(WAIT_MS)), "7", result.string(), "10000"});
  ASSERT_TRUE(WaitForFileText(result, "ACK 0", WAIT_MS));

  ASSERT_TRUE(PostWindowMessage(NQS_HIDDEN_WINDOW_TITLE, WM_NQ_SERVICE_STOP, 1, 1));
  // The wake ends the main loop's 1500 ms wait at once; shut-down then takes 500 ms.
  EXPECT_EQ(WaitExit(svc, 1500 + 500 + 3000), 0);
  const std::string log = inst.ReadLogs();
  const auto posted = log.find("MainWinMsg 0x7E8 = 2024, wParam = 1, lParam=1");
  const auto stopped = log.find("NOVIQCore is stopped!");
  ASSERT_NE(posted, std::string::npos);
  ASSERT_NE(stopped, std::string::npos);
  EXPECT_LT(posted, stopped);
  // The tray saw the service go (it got 113, then the connection closed).
  EXPECT_TRUE(WaitForFileText(result, "CLOSED", WAIT_MS));
}

TEST(ServiceSystem, MalformedAndOversizedInputLeaveConnectionAndServiceIntact) {
  Installation inst;
  platform::ChildProcess* svc = inst.StartService();
  ASSERT_TRUE(svc);
  const uint16_t port = inst.WaitServicePort(WAIT_MS);
  auto c = Client::Connect(port);
  ASSERT_TRUE(c);
  std::string junk = std::string("garbage") + '\0' + "[1,2,3]" + '\0' + "{\"SERVER_MSG\":" + '\0';
  junk += std::string("{\"SERVER_MSG\":3,\"CLIENT_TYPE\":\"seven\"}\n") + '\0';
  junk += std::string("{\"SERVER_MSG\":3,\"CLIENT_TYPE\":4294967296}\n") + '\0';
  junk += "{\"SERVER_MSG\":111,\"VALUE\":\"" + std::string(200000, 'x') + "\"}\n" + '\0';
  ASSERT_TRUE(c->SendRaw(junk));
  // Nothing of that is answered; the next good message is.
  EXPECT_EQ(c->Register(CLIENT_TYPE_APP1), 0);

  // A client that floods a megabyte without a NUL and leaves harms nobody.
  {
    auto flood = Client::Connect(port);
    ASSERT_TRUE(flood);
    const std::string open = "{\"A\":\"";
    ASSERT_TRUE(flood->SendRaw(open));
    const std::string chunk(64 * 1024, '{');
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(flood->SendRaw(chunk));
  }
  auto after = Client::Connect(port);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Register(CLIENT_TYPE_APP3), 0);
  EXPECT_TRUE(svc->IsRunning());
  EXPECT_TRUE(inst.WaitForLog("dropped", WAIT_MS));
}

TEST(ServiceSystem, ProtectedRolesOnlyForTheirPrograms) {
  Installation inst;
  // Session 0: the launcher leaves the tray to this test.
  inst.SetConsoleSession("0");
  ASSERT_TRUE(inst.StartService());
  const std::string port = std::to_string(inst.WaitServicePort(WAIT_MS));
  // A module client that nobody asked for is closed by the main loop unless a
  // close was put off: put it off for the length of the test.
  auto app = Client::Connect(inst.WaitServicePort(WAIT_MS));
  ASSERT_TRUE(app);
  ASSERT_EQ(app->Register(CLIENT_TYPE_APP1), 0);
  Json::Value off = NqsNewMessage(NQS_MSG_TURN_EYETRACK, CLIENT_TYPE_APP1);
  off[NQS_KEY_ON_OFF_OPTION] = 0;
  off[NQS_KEY_CONFIG] = 1;
  off[NQS_KEY_DELAY_TIME] = 20000;
  ASSERT_TRUE(app->Send(off));
  Json::Value ack;
  ASSERT_TRUE(app->ReceiveMsg(NQS_MSG_TURN_EYETRACK_ACK, &ack, WAIT_MS));
  struct Case {
    const char* installName;
    const char* type;
    const char* expected;
  } cases[] = {
      {"SomeApp", "7", "ACK -3"},
      {"NOVIQTray", "7", "ACK 0"},
      {"NOVIQTray2", "5", "ACK -3"},
      {"NOVIQVaru", "5", "ACK 0"},
      {"OtherApp", "8", "ACK -3"},
      {"ThirdApp", "1", "ACK 0"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.installName);
    inst.AddProgram("noviq_systest_client", c.installName);
    const fs::path result = inst.Dir() / ("result" + std::to_string(i++) + ".txt");
    platform::ChildProcess* p = inst.Start(c.installName, {port, c.type, result.string(), "1500"});
    ASSERT_TRUE(p);
    EXPECT_TRUE(WaitForFileText(result, c.expected, WAIT_MS));
    if (std::string(c.expected) == "ACK -3") {
      EXPECT_TRUE(WaitForFileText(result, "CLOSED", WAIT_MS));  // refused like a full type
    }
  }
  // A module program under DualCamera/ may be the module too (after the first left).
  inst.AddProgram("noviq_systest_client", "DualCamera/FeatureExtraction");
  const fs::path result = inst.Dir() / "dual.txt";
  std::this_thread::sleep_for(std::chrono::milliseconds(1700));  // NOVIQVaru's hold ends
  inst.Start("DualCamera/FeatureExtraction", {port, "5", result.string(), "500"});
  EXPECT_TRUE(WaitForFileText(result, "ACK 0", WAIT_MS));
}

}  // namespace
