// The nqbridge program as a user starts it: its options, and how it holds up
// under clients that misbehave (one that never reads, more connections than it
// has file handles for).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "platform/socket.h"
#include "ws_client.h"

namespace {

using namespace systest;

// Resident memory of a process in KiB, from /proc (-1 when unreadable).
long RssKiB(platform::ProcessId pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// CPU time a process has used so far, in clock ticks, from /proc.
long CpuTicks(platform::ProcessId pid) {
    std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::vector<std::string> fields{std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()};
    // After the name: state is field 3, utime 14 and stime 15.
    return fields.size() > 12 ? std::stol(fields[11]) + std::stol(fields[12]) : -1;
}

std::string Output(const Installation& inst, const std::vector<std::string>& args) {
    std::string out;
    platform::RunProgramForOutput(inst.Dir() / "nqbridge", args, inst.Dir(), 1 << 16, 1500, &out);
    return out;
}

// Stands in for the core service on its first port: whatever one link sends
// goes to every link, so one client's messages reach the other.
class Hub {
public:
    Hub() : listener_(platform::TcpListener::Listen(NQS_PORTS[0], 16)) {
        if (listener_) accepting_ = std::thread([this] { Accept(); });
    }
    ~Hub() {
        stop_ = true;
        if (listener_) listener_->Shutdown();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& link : links_) link->Shutdown();
        }
        if (accepting_.joinable()) accepting_.join();
        for (auto& t : readers_) t.join();
    }
    bool Listening() const { return listener_ != nullptr; }

private:
    void Accept() {
        while (!stop_) {
            if (listener_->WaitAcceptable(100) != 1) continue;
            std::shared_ptr<platform::TcpConnection> link(listener_->Accept());
            if (!link) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            links_.push_back(link);
            readers_.emplace_back([this, link] { Relay(link); });
        }
    }
    void Relay(std::shared_ptr<platform::TcpConnection> from) {
        std::vector<char> buf(1 << 16);
        long n;
        while (!stop_ && (n = from->Receive(buf.data(), buf.size())) > 0) {
            std::vector<std::shared_ptr<platform::TcpConnection>> to;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                to = links_;
            }
            for (auto& link : to) {
                if (link->Send(buf.data(), static_cast<std::size_t>(n)) == n) continue;
                std::lock_guard<std::mutex> lock(mutex_);  // gone: the bridge dropped it
                for (auto it = links_.begin(); it != links_.end(); ++it) {
                    if (*it == link) {
                        links_.erase(it);
                        break;
                    }
                }
            }
        }
    }

    std::unique_ptr<platform::TcpListener> listener_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::shared_ptr<platform::TcpConnection>> links_;
    std::thread accepting_;
    std::vector<std::thread> readers_;
};

}  // namespace

TEST(NqBridgeProgram, OptionsSetPortDebugOutputAndAllowedOrigins) {
    Installation inst;
    inst.AddProgram("nqbridge");

    // Without options: port 18371.
    platform::ChildProcess* plain = inst.Start("nqbridge");
    ASSERT_TRUE(plain);
    EXPECT_TRUE(WsClient::Connect(18371));
    plain->Terminate(1);
    plain->Wait(5000);

    // -d writes where it listens; -p chooses the port.
    const std::string port = std::to_string(FreePort());
    EXPECT_NE(Output(inst, {"-d", "-p", port}).find("ws server listening on port " + port), std::string::npos);
    EXPECT_EQ(Output(inst, {"-p", port}).find("ws server listening"), std::string::npos);

    // --origin replaces the default list of allowed page origins.
    struct Case {
        std::vector<std::string> options;
        std::string origin;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {{}, "http://localhost:8080", true},
        {{}, "https://127.0.0.1", true},
        {{}, "null", false},
        {{"--origin", "null"}, "null", true},
        {{"--origin", "null"}, "http://localhost:8080", false},
        {{"-o", "null", "-o", "http://localhost:*"}, "http://localhost:8080", true},
        {{}, "", true},  // not a browser page
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.origin);
        const uint16_t p = FreePort();
        std::vector<std::string> args = {"-p", std::to_string(p)};
        args.insert(args.end(), k.options.begin(), k.options.end());
        platform::ChildProcess* bridge = inst.Start("nqbridge", args);
        ASSERT_TRUE(bridge);
        EXPECT_EQ(WsClient::Connect(p, k.origin) != nullptr, k.accepted);
        bridge->Terminate(1);
        bridge->Wait(5000);
    }
}

TEST(NqBridgeProgram, OutOfFileHandlesItWaitsInsteadOfSpinningThenAcceptsAgain) {
    Installation inst;
    inst.AddProgram("nqbridge");
    const uint16_t port = FreePort();
    auto bridge = platform::StartProcess("/usr/bin/prlimit",
                                         {"--nofile=24", (inst.Dir() / "nqbridge").string(), "-p", std::to_string(port)},
                                         inst.Dir());
    ASSERT_TRUE(bridge);
    auto first = WsClient::Connect(port);  // it listens
    ASSERT_TRUE(first);

    std::vector<std::unique_ptr<platform::TcpConnection>> flood;
    for (int i = 0; i < 60; ++i) {
        if (auto c = platform::ConnectTcp("127.0.0.1", port, nullptr, 1000)) flood.push_back(std::move(c));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long before = CpuTicks(bridge->Id());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long used = CpuTicks(bridge->Id()) - before;
    EXPECT_LT(used, 40) << "clock ticks in 2 s";  // a spinning accept loop takes them all

    // Handles free again: new clients are served once it has seen the others go.
    flood.clear();
    first.reset();
    std::unique_ptr<WsClient> next;
    for (int i = 0; i < 100 && !next; ++i) {
        next = WsClient::Connect(port);
        if (!next) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(next);
    bridge->Terminate(1);
    bridge->Wait(5000);
}

TEST(NqBridgeProgram, MemoryStaysFlatWhileOneClientNeverReadsAndAnotherSends) {
    Installation inst;
    Hub hub;
    ASSERT_TRUE(hub.Listening());
    inst.AddProgram("nqbridge");
    ::setenv("QT_LOGGING_RULES", "*.debug=false", 1);  // it writes every service message to debug output
    // A sanitizer build keeps freed memory aside for a while; keep that small so
    // that the resident size shows what the bridge holds.
    const char* asan = std::getenv("ASAN_OPTIONS");
    ::setenv("ASAN_OPTIONS", ((asan ? std::string(asan) + ":" : std::string()) + "quarantine_size_mb=8").c_str(), 1);
    const uint16_t port = FreePort();
    platform::ChildProcess* bridge = inst.Start("nqbridge", {"-p", std::to_string(port)});
    ASSERT_TRUE(bridge);

    auto deaf = WsClient::Connect(port);
    auto sender = WsClient::Connect(port);
    ASSERT_TRUE(deaf && sender);
    // Each message comes back to the sender, and goes to the client that never reads.
    const std::string message = std::string(32000, 'm') + std::string(1, '\0');
    auto roundTrip = [&] {
        std::string echo;
        return sender->SendText(message) && sender->ReceiveText(&echo, 10000) && echo.size() == 32000;
    };
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(roundTrip());
    const long base = RssKiB(bridge->Id());
    long most = base;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 0; i < 2000 && std::chrono::steady_clock::now() < end; ++i) {  // 64 MB
        ASSERT_TRUE(roundTrip()) << "message " << i;
        if (i % 20 == 0) most = std::max(most, RssKiB(bridge->Id()));
    }
    most = std::max(most, RssKiB(bridge->Id()));
    EXPECT_LT(most - base, 16 * 1024) << "KiB more than at the start";
    // The client that never read was closed once it had kept its data waiting.
    EXPECT_TRUE(deaf->WaitClosed(10000));
}
