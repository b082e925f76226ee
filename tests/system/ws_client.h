// The smallest WebSocket client, for the tests that reach the service through
// nqbridge, and a free loopback port for the bridge to listen on.
#pragma once

#include <json/json.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "harness.h"
#include "platform/socket.h"

namespace systest {

// The upgrade, masked frames out, plain frames in.
class WsClient {
public:
    // origin: the Origin header a browser page sends; empty for none.
    static std::unique_ptr<WsClient> Connect(uint16_t port, const std::string& origin = "") {
        // The bridge may still be starting when a test connects, so a refused attempt is repeated
        // up to 100 times with a 50 ms pause after each.
        std::unique_ptr<platform::TcpConnection> tcp;
        for (int i = 0; i < 100 && !tcp; ++i) {
            tcp = platform::ConnectTcp("127.0.0.1", port, nullptr, 1000);
            if (!tcp) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!tcp) return nullptr;
        const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                                    (origin.empty() ? std::string() : "Origin: " + origin + "\r\n") + "\r\n";
        // A partly sent request counts as a failure, since the upgrade needs the complete header
        // block.
        if (tcp->Send(request.data(), request.size()) != static_cast<long>(request.size())) return nullptr;
        auto ws = std::unique_ptr<WsClient>(new WsClient(std::move(tcp)));
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
            if (!ws->Fill(3000)) return nullptr;
            head.swap(ws->buf_);
            head += ws->buf_;
            ws->buf_.clear();
        }
        // Bytes behind the blank line are no longer HTTP but the start of the first frames, so
        // they stay in buf_ for ReceiveText.
        ws->buf_ = head.substr(head.find("\r\n\r\n") + 4);
        if (head.rfind("HTTP/1.1 101", 0) != 0) return nullptr;
        return ws;
    }

    // Sends the text as one unfragmented frame. The text may be at most 65535 bytes, because the
    // 64-bit length form is not written.
    bool SendText(const std::string& text) {
        std::string frame;
        // FIN bit plus opcode 1, a complete text message.
        frame += static_cast<char>(0x81);
        if (text.size() < 126) {
            frame += static_cast<char>(0x80 | text.size());
        } else {
            // A length code of 126 announces a 16-bit big-endian length: 300 bytes give 0xFE,
            // 0x01, 0x2C.
            frame += static_cast<char>(0x80 | 126);
            frame += static_cast<char>((text.size() >> 8) & 0xFF);
            frame += static_cast<char>(text.size() & 0xFF);
        }
        // The protocol requires a client to mask its frames. Any key will do, so a constant one
        // keeps the frames reproducible.
        const uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
        frame.append(reinterpret_cast<const char*>(mask), 4);
        for (std::size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
        return tcp_->Send(frame.data(), frame.size()) == static_cast<long>(frame.size());
    }

    // Reads and drops what arrives until the bridge closes the connection; false
    // when it is still open after timeoutMs.
    bool WaitClosed(DWORD timeoutMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        char chunk[65536];
        while (std::chrono::steady_clock::now() < end) {
            // Short waits let the loop look at the deadline again even when nothing arrives.
            if (tcp_->WaitReadable(100) != 1) continue;
            if (tcp_->Receive(chunk, sizeof(chunk)) <= 0) return true;
        }
        return false;
    }

    // The next text frame's payload; false on time-out.
    bool ReceiveText(std::string* text, DWORD timeoutMs) {
        // Takes frames off the front of buf_ and reads more only when no whole frame is there. The
        // time-out applies to each read, so a call can last longer than timeoutMs in total.
        for (;;) {
            if (buf_.size() >= 2) {
                const uint8_t op = static_cast<uint8_t>(buf_[0]) & 0x0F;
                // Frames from a server carry no mask key, so the payload starts right behind the
                // 2-byte header.
                std::size_t len = static_cast<uint8_t>(buf_[1]) & 0x7F, head = 2;
                if (len == 126 && buf_.size() >= 4) {
                    len = (static_cast<uint8_t>(buf_[2]) << 8) | static_cast<uint8_t>(buf_[3]);
                    head = 4;
                } else if (len == 126 || len == 127) {
                    // A 126 header with fewer than 4 bytes buffered lands here too; SIZE_MAX then
                    // makes the loop read on and decode the header afresh.
                    len = SIZE_MAX;  // not expected from this peer in these tests
                }
                if (len != SIZE_MAX && buf_.size() >= head + len) {
                    std::string payload = buf_.substr(head, len);
                    buf_.erase(0, head + len);
                    if (op == 0x1) {
                        *text = payload;
                        return true;
                    }
                    // Frames other than text, such as pings, are dropped unanswered; the buffer
                    // may already hold the next one.
                    continue;
                }
            }
            if (!Fill(timeoutMs)) return false;
        }
    }

private:
    explicit WsClient(std::unique_ptr<platform::TcpConnection> tcp) : tcp_(std::move(tcp)) {}
    // Does one read and appends it to buf_. Time-out, closed connection and error all give false.
    bool Fill(DWORD timeoutMs) {
        if (tcp_->WaitReadable(timeoutMs) != 1) return false;
        char chunk[4096];
        long n = tcp_->Receive(chunk, sizeof(chunk));
        if (n <= 0) return false;
        buf_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    std::unique_ptr<platform::TcpConnection> tcp_;
    // Received bytes not yet taken as frames; may end in the middle of one.
    std::string buf_;
};

// A parse failure is not reported, so a caller notices it only by the resulting value.
inline Json::Value Parse(const std::string& text) {
    Json::Value v;
    Json::Reader().parse(text, v);
    return v;
}

// Port 0 lets the system choose. The listener is released on return so that the bridge can bind
// the port; 0 means that listening failed.
inline uint16_t FreePort() {
    auto l = platform::TcpListener::Listen(0, 1);
    return l ? l->Port() : 0;
}

}  // namespace systest
