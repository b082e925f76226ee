// A WebSocket client through nqbridge gets the service's weave broadcasts: the
// display controller (y6sim) is ready, the client asks for eye tracking, the
// module the service starts sends eye data.
#include <gtest/gtest.h>

#include <json/json.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

#include "harness.h"
#include "platform/socket.h"
#include "ws_client.h"

namespace {

using namespace systest;

constexpr DWORD WAIT_MS = kStepMs;
// The watchdog asks for the ready check 16 s after the start.
constexpr DWORD READY_WAIT_MS = kReadyWaitMs;

// The next text frame with this SERVER_MSG (others skipped).
bool ReceiveMsg(WsClient& ws, int number, Json::Value* msg, DWORD timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string text;
    while (std::chrono::steady_clock::now() < end) {
        if (!ws.ReceiveText(&text, 500)) continue;
        *msg = Parse(text);
        if ((*msg)[NQS_KEY_SERVER_MSG].asInt() == number) return true;
    }
    return false;
}

TEST(NqBridgeWeave, WebSocketClientReceivesWeaveBroadcasts) {
    Installation inst;
    inst.AddProgram("y6sim");
    ASSERT_TRUE(inst.Start("y6sim"));
    for (int i = 0; i < 1000 && !fs::exists(inst.Dir() / "run" / "y6sim.port"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(inst.StartService());
    const std::string servicePort = std::to_string(inst.WaitServicePort(WAIT_MS));
    ASSERT_TRUE(inst.WaitForLog("Y6Device ready FMV=", READY_WAIT_MS)) << inst.ReadLogs();

    // The module program the service starts: the test client, sending one sample on the go file.
    const fs::path go = inst.Dir() / "go";
    const fs::path moduleScript = inst.Dir() / "module.script";
    std::ofstream(moduleScript) << "AWAIT " << go.string() << "\nSEND " << ScriptLine(WorkedExampleEyeData(1)) << "\n";
    const fs::path moduleResult = inst.Dir() / "module.txt";
    inst.AddProgram("noviq_systest_client", "NOVIQVaru");
    std::ofstream(inst.Dir() / "NOVIQVaru.args")
        << servicePort << "\n5\n" << moduleResult.string() << "\n60000\n" << moduleScript.string() << "\n";

    inst.AddProgram("nqbridge");
    const uint16_t port = FreePort();
    ASSERT_TRUE(inst.Start("nqbridge", {"-p", std::to_string(port)}));
    auto ws = WsClient::Connect(port);
    ASSERT_TRUE(ws);
    Json::Value msg;
    ASSERT_TRUE(ReceiveMsg(*ws, NQS_MSG_GET_CLIENT_TYPE, &msg, WAIT_MS));  // the bridge's link is up
    ASSERT_TRUE(ws->SendText(NqsFrameMessage(NqsNewMessage(NQS_MSG_NOTICE_CLIENT_TYPE, CLIENT_TYPE_APP1))));
    ASSERT_TRUE(ReceiveMsg(*ws, NQS_MSG_CLIENT_TYPE_ACK, &msg, WAIT_MS));
    ASSERT_EQ(msg[NQS_KEY_ACTION_STATUS].asInt(), 0);
    Json::Value ask = NqsNewMessage(NQS_MSG_TURN_EYETRACK, CLIENT_TYPE_APP1);
    ask[NQS_KEY_ON_OFF_OPTION] = 1;
    ASSERT_TRUE(ws->SendText(NqsFrameMessage(ask)));
    ASSERT_TRUE(ReceiveMsg(*ws, NQS_MSG_TURN_EYETRACK_ACK, &msg, WAIT_MS));
    // A module program still running elsewhere on the machine is waited for.
    ASSERT_TRUE(WaitForFileText(moduleResult, "ACK 0", READY_WAIT_MS)) << inst.ReadLogs();
    std::ofstream(go) << "";

    ASSERT_TRUE(ReceiveMsg(*ws, NQS_MSG_WEAVE_BROADCAST, &msg, WAIT_MS)) << inst.ReadLogs();
    EXPECT_EQ(msg[NQS_KEY_CLIENT_TYPE].asInt(), CLIENT_TYPE_BROADCAST);
    EXPECT_EQ(msg[NQS_KEY_FACE_NUM].asInt(), 1);
    EXPECT_EQ(msg[NQS_KEY_LX].asDouble(), -30.0);
    EXPECT_EQ(msg[NQS_KEY_RZ].asDouble(), 600.0);
}

}  // namespace
