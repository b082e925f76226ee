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

namespace {

using namespace systest;

constexpr DWORD WAIT_MS = 10000;
// The watchdog asks for the ready check 16 s after the start.
constexpr DWORD READY_WAIT_MS = 30000;

// The smallest WebSocket client: the upgrade, masked frames out, plain frames in.
class WsClient {
public:
    static std::unique_ptr<WsClient> Connect(uint16_t port) {
        std::unique_ptr<platform::TcpConnection> tcp;
        for (int i = 0; i < 100 && !tcp; ++i) {
            tcp = platform::ConnectTcp("127.0.0.1", port, nullptr, 1000);
            if (!tcp) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!tcp) return nullptr;
        const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        if (tcp->Send(request.data(), request.size()) != static_cast<long>(request.size())) return nullptr;
        auto ws = std::unique_ptr<WsClient>(new WsClient(std::move(tcp)));
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
            if (!ws->Fill(3000)) return nullptr;
            head.swap(ws->buf_);
            head += ws->buf_;
            ws->buf_.clear();
        }
        ws->buf_ = head.substr(head.find("\r\n\r\n") + 4);
        if (head.rfind("HTTP/1.1 101", 0) != 0) return nullptr;
        return ws;
    }

    bool SendText(const std::string& text) {
        std::string frame;
        frame += static_cast<char>(0x81);
        if (text.size() < 126) {
            frame += static_cast<char>(0x80 | text.size());
        } else {
            frame += static_cast<char>(0x80 | 126);
            frame += static_cast<char>((text.size() >> 8) & 0xFF);
            frame += static_cast<char>(text.size() & 0xFF);
        }
        const uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
        frame.append(reinterpret_cast<const char*>(mask), 4);
        for (std::size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
        return tcp_->Send(frame.data(), frame.size()) == static_cast<long>(frame.size());
    }

    // The next text frame's payload; false on time-out.
    bool ReceiveText(std::string* text, DWORD timeoutMs) {
        for (;;) {
            if (buf_.size() >= 2) {
                const uint8_t op = static_cast<uint8_t>(buf_[0]) & 0x0F;
                std::size_t len = static_cast<uint8_t>(buf_[1]) & 0x7F, head = 2;
                if (len == 126 && buf_.size() >= 4) {
                    len = (static_cast<uint8_t>(buf_[2]) << 8) | static_cast<uint8_t>(buf_[3]);
                    head = 4;
                } else if (len == 126 || len == 127) {
                    len = SIZE_MAX;  // not expected from this peer in these tests
                }
                if (len != SIZE_MAX && buf_.size() >= head + len) {
                    std::string payload = buf_.substr(head, len);
                    buf_.erase(0, head + len);
                    if (op == 0x1) {
                        *text = payload;
                        return true;
                    }
                    continue;
                }
            }
            if (!Fill(timeoutMs)) return false;
        }
    }

private:
    explicit WsClient(std::unique_ptr<platform::TcpConnection> tcp) : tcp_(std::move(tcp)) {}
    bool Fill(DWORD timeoutMs) {
        if (tcp_->WaitReadable(timeoutMs) != 1) return false;
        char chunk[4096];
        long n = tcp_->Receive(chunk, sizeof(chunk));
        if (n <= 0) return false;
        buf_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    std::unique_ptr<platform::TcpConnection> tcp_;
    std::string buf_;
};

Json::Value Parse(const std::string& text) {
    Json::Value v;
    Json::Reader().parse(text, v);
    return v;
}

uint16_t FreePort() {
    auto l = platform::TcpListener::Listen(0, 1);
    return l ? l->Port() : 0;
}

std::string Line(const Json::Value& msg) {
    std::string text = NqsWriteText(msg);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

Json::Value Sample() {
    Json::Value m = NqsNewMessage(NQS_MSG_EYE_DATA, CLIENT_TYPE_EYETRACK_MODULE);
    m[NQS_KEY_EYETRACKID] = 1;
    m[NQS_KEY_FACENUM] = 1;
    const double eyes[6] = {-30, 10, 600, 30, 10, 600};
    const char* keys[6] = {NQS_KEY_LX, NQS_KEY_LY, NQS_KEY_LZ, NQS_KEY_RX, NQS_KEY_RY, NQS_KEY_RZ};
    for (int i = 0; i < 6; ++i) m[keys[i]] = eyes[i];
    m[NQS_KEY_FX] = -12;
    m[NQS_KEY_FY] = 40;
    m[NQS_KEY_FW] = 100;
    m[NQS_KEY_FH] = 110;
    return m;
}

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
    std::ofstream(moduleScript) << "AWAIT " << go.string() << "\nSEND " << Line(Sample()) << "\n";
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
