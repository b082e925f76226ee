// WebSocket clients reach the real NOVIQService through nqbridge: each one
// gets its own link, answers the greeting and registers itself.
#include <gtest/gtest.h>

#include <json/json.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "harness.h"
#include "platform/socket.h"
#include "ws_client.h"

namespace {

using namespace systest;

// The next registration answer on ws; status notices that come between are passed over.
bool ReceiveAck(WsClient* ws, Json::Value* ack) {
    std::string text;
    for (int i = 0; i < 20; ++i) {
        if (!ws->ReceiveText(&text, kStepMs)) return false;
        *ack = Parse(text);
        if ((*ack)["SERVER_MSG"].asInt() == NQS_MSG_CLIENT_TYPE_ACK) return true;
    }
    return false;
}

TEST(NqBridgeSystem, WebSocketClientsRegisterThroughTheBridgeEachOnItsOwnLink) {
    Installation inst;
    ASSERT_TRUE(inst.StartService());
    inst.AddProgram("nqbridge");
    const uint16_t port = FreePort();
    ASSERT_TRUE(inst.Start("nqbridge", {"-p", std::to_string(port)}));

    auto a = WsClient::Connect(port);
    auto b = WsClient::Connect(port);
    ASSERT_TRUE(a && b);
    std::string text;
    for (WsClient* ws : {a.get(), b.get()}) {
        ASSERT_TRUE(ws->ReceiveText(&text, kStepMs));
        EXPECT_EQ(text, "{\"CLIENT_TYPE\":254,\"SERVER_MSG\":1}");  // the greeting, one frame, no NUL
    }

    ASSERT_TRUE(a->SendText(NqsFrameMessage(NqsNewMessage(NQS_MSG_NOTICE_CLIENT_TYPE, CLIENT_TYPE_APP1))));
    Json::Value ack;
    ASSERT_TRUE(ReceiveAck(a.get(), &ack));
    EXPECT_EQ(ack["ACTION_STATUS"].asInt(), 0);
    EXPECT_EQ(ack["CLIENT_TYPE"].asInt(), CLIENT_TYPE_APP1);
    EXPECT_FALSE(b->ReceiveText(&text, 300));  // nothing of a's reaches b

    // b is a client of its own: it registers with a type of its own.
    ASSERT_TRUE(b->SendText(NqsFrameMessage(NqsNewMessage(NQS_MSG_NOTICE_CLIENT_TYPE, CLIENT_TYPE_APP2))));
    ASSERT_TRUE(ReceiveAck(b.get(), &ack));
    EXPECT_EQ(ack["ACTION_STATUS"].asInt(), 0);
    EXPECT_EQ(ack["CLIENT_TYPE"].asInt(), CLIENT_TYPE_APP2);

    // a's link still holds its own registration.
    ASSERT_TRUE(a->SendText(NqsFrameMessage(NqsNewMessage(NQS_MSG_NOTICE_CLIENT_TYPE, CLIENT_TYPE_APP1))));
    ASSERT_TRUE(ReceiveAck(a.get(), &ack));
    EXPECT_EQ(ack["ACTION_STATUS"].asInt(), 1);  // already of that type
}

}  // namespace
