// A small stand-in for the core service on 127.0.0.1 (a port the OS picks):
// greets each connection, acknowledges the registration when told to, and
// records every message it receives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/protocol.h"
#include "platform/socket.h"

namespace ettobii {

// One thread accepts connections and starts a reader thread for each. The readers append to
// received_ and signal changed_, on which the tests wait. lock_ guards the three lists and both
// stop flags.
class FakeService {
public:
    explicit FakeService(bool acknowledge = true, int ackClientType = CLIENT_TYPE_EYETRACK_MODULE)
        : acknowledge_(acknowledge), ackClientType_(ackClientType) {
        listener_ = platform::TcpListener::Listen(0, 8);
        accepter_ = std::thread([this] { acceptLoop(); });
    }
    // Setting stop_ under the lock means acceptLoop has either added its connection, which is shut
    // down here, or sees stop_ and adds none. Shutdown ends the blocked reads, notify_all wakes a
    // reader parked by StopReading, and the listener's Shutdown ends Accept. The accept thread is
    // joined first because it is the one that appends to readers_.
    ~FakeService() {
        {
            std::lock_guard<std::mutex> lock(lock_);
            stop_ = true;
            for (auto& c : conns_) c->Shutdown();
        }
        changed_.notify_all();
        listener_->Shutdown();
        accepter_.join();
        for (auto& t : readers_) t.join();
    }

    uint16_t Port() const { return listener_->Port(); }

    // Waits until pred holds over the messages received so far.
    bool WaitFor(const std::function<bool(const std::vector<Json::Value>&)>& pred, int timeoutMs = 5000) {
        std::unique_lock<std::mutex> lock(lock_);
        // pred runs with lock_ held, so it must not call Messages or Connections, which take the
        // same lock. After a timeout the result is what pred gives at that moment.
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return pred(received_); });
    }
    // Messages with this SERVER_MSG received so far.
    std::vector<Json::Value> Messages(int serverMsg) {
        std::lock_guard<std::mutex> lock(lock_);
        std::vector<Json::Value> out;
        for (const auto& m : received_)
            if (m[NQS_KEY_SERVER_MSG].asInt() == serverMsg) out.push_back(m);
        return out;
    }
    // Waits for at least count messages; a test that needs an exact number checks Messages
    // afterwards.
    bool WaitForCount(int serverMsg, size_t count, int timeoutMs = 5000) {
        return WaitFor(
            [&](const std::vector<Json::Value>& all) {
                size_t n = 0;
                for (const auto& m : all) n += m[NQS_KEY_SERVER_MSG].asInt() == serverMsg ? 1 : 0;
                return n >= count;
            },
            timeoutMs);
    }
    int Connections() {
        std::lock_guard<std::mutex> lock(lock_);
        return static_cast<int>(conns_.size());
    }
    // Raw bytes to the latest connection.
    void SendRaw(const std::string& bytes) {
        std::shared_ptr<platform::TcpConnection> c;
        {
            std::lock_guard<std::mutex> lock(lock_);
            // Needs a connection to exist, as back() on an empty vector is undefined. The shared
            // pointer lets the send run outside the lock, so a slow send does not keep the readers
            // from recording.
            c = conns_.back();
        }
        c->Send(bytes.data(), bytes.size());
    }
    void Send(const Json::Value& msg) { SendRaw(NqsFrameMessage(msg)); }
    // From the next read on, reads nothing more, as a service that hangs.
    void StopReading() {
        // readLoop looks at the flag after handling a read, so a reader waiting in Receive still
        // takes the next bytes.
        std::lock_guard<std::mutex> lock(lock_);
        stopReading_ = true;
    }
    // Drops the latest connection as a stopped service would.
    void DropClient() {
        std::lock_guard<std::mutex> lock(lock_);
        conns_.back()->Shutdown();
    }

private:
    void acceptLoop() {
        for (;;) {
            std::unique_ptr<platform::TcpConnection> c = listener_->Accept();
            if (!c) return;
            std::shared_ptr<platform::TcpConnection> conn(std::move(c));
            std::lock_guard<std::mutex> lock(lock_);
            if (stop_) return;
            conns_.push_back(conn);
            readers_.emplace_back([this, conn] { readLoop(conn); });
        }
    }
    void readLoop(std::shared_ptr<platform::TcpConnection> conn) {
        const std::string_view greeting = NqsGreetingFrame();
        conn->Send(greeting.data(), greeting.size());
        NqsDeframer deframer;
        char buf[4096];
        for (;;) {
            const long n = conn->Receive(buf, sizeof buf);
            if (n <= 0) return;
            for (const Json::Value& m : deframer.Feed(buf, static_cast<size_t>(n)).messages) {
                {
                    std::lock_guard<std::mutex> lock(lock_);
                    // Recorded before the acknowledgement goes out, so a client that has been
                    // acknowledged finds its notice in Messages.
                    received_.push_back(m);
                }
                changed_.notify_all();
                if (acknowledge_ && m[NQS_KEY_SERVER_MSG].asInt() == NQS_MSG_NOTICE_CLIENT_TYPE) {
                    const std::string ack = NqsFrameMessage(NqsNewMessage(NQS_MSG_CLIENT_TYPE_ACK, ackClientType_));
                    conn->Send(ack.data(), ack.size());
                }
            }
            std::unique_lock<std::mutex> lock(lock_);
            if (stopReading_) {
                // The socket stays open but unread, so the client's sends fill the buffers and
                // block instead of failing at once.
                changed_.wait(lock, [this] { return stop_; });
                return;
            }
        }
    }

    bool acknowledge_;
    int ackClientType_;
    std::unique_ptr<platform::TcpListener> listener_;
    std::thread accepter_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool stop_ = false;
    bool stopReading_ = false;
    // Entries are not removed when a client leaves, so Connections counts every accepted
    // connection, closed ones included.
    std::vector<std::shared_ptr<platform::TcpConnection>> conns_;
    std::vector<std::thread> readers_;
    std::vector<Json::Value> received_;
};

}  // namespace ettobii
