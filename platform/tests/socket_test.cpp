/*
 * Tests the TCP, UDP and name lookup wrappers over loopback with real sockets. Most TCP tests
 * start from Connect(), which yields a listener and both ends of one connection, then act on one
 * end and watch the other. Threads are used where a call must be woken from outside or where
 * senders compete. Errors are expected as Winsock codes, delivered through an optional pointer
 * beside the return value.
 */
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace platform;

namespace {

struct Pair {
    std::unique_ptr<TcpListener> listener;
    std::unique_ptr<TcpConnection> client;
    std::unique_ptr<TcpConnection> server;
};

// Port 0 lets the system pick a free port, so parallel runs do not collide. One thread is enough,
// because the system completes the connection from the backlog before Accept is called. A failed
// step leaves later members null, which is why callers assert p.server first.
Pair Connect() {
    Pair p;
    p.listener = TcpListener::Listen(0, 8);
    EXPECT_TRUE(p.listener);
    if (!p.listener) return p;
    p.client = ConnectTcp("127.0.0.1", p.listener->Port());
    EXPECT_TRUE(p.client);
    p.server = p.listener->Accept();
    EXPECT_TRUE(p.server);
    return p;
}

}  // namespace

TEST(Socket, RoundTripBothWays) {
    Pair p = Connect();
    ASSERT_TRUE(p.server);
    EXPECT_NE(p.listener->Port(), 0);
    EXPECT_EQ(p.client->PeerPort(), p.listener->Port());
    // The client's own port is also picked by the system, so it can only be compared with what the
    // server sees.
    EXPECT_EQ(p.server->PeerPort(), p.client->LocalPort());
    EXPECT_EQ(p.server->PeerAddress(), "127.0.0.1");

    EXPECT_EQ(p.client->Send("hello", 5), 5);
    char buf[16] = {};
    EXPECT_EQ(p.server->WaitReadable(5000), 1);
    EXPECT_EQ(p.server->Receive(buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(p.server->Send("ok", 2), 2);
    EXPECT_EQ(p.client->Receive(buf, sizeof buf), 2);
    p.client->Close();
    EXPECT_FALSE(p.client->IsOpen());
    EXPECT_EQ(p.server->Receive(buf, sizeof buf), 0);   // orderly end
}

TEST(Socket, ConnectionIdsAreNeverReused) {
    auto listener = TcpListener::Listen(0, 64);
    ASSERT_TRUE(listener);
    // Client and server ids go into one set, so the 20 rounds must give 40 different values;
    // insert reports false for a repeat.
    std::set<ConnectionId> ids;
    for (int i = 0; i < 20; ++i) {
        auto c = ConnectTcp("localhost", listener->Port());
        ASSERT_TRUE(c);
        auto s = listener->Accept();
        ASSERT_TRUE(s);
        EXPECT_NE(c->Id(), 0u);
        EXPECT_TRUE(ids.insert(c->Id()).second);
        EXPECT_TRUE(ids.insert(s->Id()).second);
    }   // descriptors are closed and reused, ids are not
}

TEST(Socket, ShutdownWakesBlockedReceive) {
    Pair p = Connect();
    ASSERT_TRUE(p.server);
    // Starts at -2, a value that is neither a count nor the -1 of an error, so the final check
    // proves that Receive returned and stored its result.
    std::atomic<long> got{-2};
    std::thread reader([&] {
        char buf[8];
        got = p.server->Receive(buf, sizeof buf);
    });
    // Gives the reader time to block inside Receive, the case this test is about.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    p.server->Shutdown();
    reader.join();
    EXPECT_EQ(got.load(), 0);
}

TEST(Socket, CloseFromAnotherThreadWakesReceive) {
    Pair p = Connect();
    ASSERT_TRUE(p.server);
    std::atomic<long> got{-2};
    std::thread reader([&] {
        char buf[8];
        got = p.server->Receive(buf, sizeof buf);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    p.server->Close();
    reader.join();
    // Closing under a blocked call may end it as an orderly end (0) or as an error, so both are
    // accepted.
    EXPECT_LE(got.load(), 0);
    int error = 0;
    // On a closed connection Send reports 0 bytes, not -1; the error code tells what happened.
    EXPECT_EQ(p.server->Send("x", 1, &error), 0);
    EXPECT_EQ(error, WSAENOTCONN);
}

TEST(Socket, SendsOfSeveralThreadsDoNotInterleave) {
    Pair p = Connect();
    ASSERT_TRUE(p.server);
    constexpr std::size_t kSize = 200000;   // more than a socket buffer takes at once
    constexpr int kPerThread = 20;
    std::vector<std::thread> senders;
    for (char tag : {'a', 'b', 'c'})
        senders.emplace_back([&p, tag] {
            std::string msg(kSize, tag);
            for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(p.server->Send(msg.data(), msg.size()), static_cast<long>(kSize));
        });
    std::string all;
    std::vector<char> buf(65536);
    // Reads while the senders run, up to 3 * 20 * 200000 = 12000000 bytes. Joining them first
    // would deadlock: the buffers would fill and no sender could finish.
    while (all.size() < 3 * kPerThread * kSize) {
        long n = p.client->Receive(buf.data(), buf.size());
        ASSERT_GT(n, 0);
        all.append(buf.data(), static_cast<std::size_t>(n));
    }
    for (auto& t : senders) t.join();
    // Messages may come in any order, but each slice of 200000 bytes must hold a single letter,
    // that of its first byte. One foreign byte means that two sends were mixed.
    for (std::size_t off = 0; off < all.size(); off += kSize)
        ASSERT_EQ(all.compare(off, kSize, std::string(kSize, all[off])), 0) << "message at " << off << " is mixed";
}

TEST(Socket, ReceiveTimeout) {
    Pair p = Connect();
    ASSERT_TRUE(p.server);
    p.server->SetReceiveTimeout(30);
    char buf[4];
    int error = 0;
    // A time-out is an error for Receive, whereas WaitReadable reports it as a plain 0.
    EXPECT_EQ(p.server->Receive(buf, sizeof buf, &error), -1);
    EXPECT_EQ(error, WSAETIMEDOUT);
    EXPECT_EQ(p.server->WaitReadable(10), 0);
}

TEST(Socket, SendTimeoutReportsPartialSend) {
    Pair p = Connect();
    ASSERT_TRUE(p.server);
    p.server->SetSendTimeout(100);
    // The peer never reads: the buffers fill and the send stops part way.
    std::vector<char> big(64 << 20, 'x');
    int error = 0;
    // The count of bytes already taken is returned although the call timed out, so a caller has to
    // look at both the count and the error to know where the stream stands.
    long sent = p.server->Send(big.data(), big.size(), &error);
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, static_cast<long>(big.size()));
    EXPECT_EQ(error, WSAETIMEDOUT);
}

// TrySend never waits: it sends what fits, then 0 once the buffers are full
// (whatever the send time-out), and -1 once the peer is gone.
TEST(Socket, TrySendTakesWhatFitsWithoutWaiting) {
    Pair p = Connect();
    ASSERT_TRUE(p.server);
    p.server->SetSendTimeout(INFINITE);
    EXPECT_EQ(p.server->TrySend("data", 4), 4);
    char got[4];
    EXPECT_EQ(p.client->Receive(got, sizeof got), 4);
    EXPECT_EQ(std::string(got, 4), "data");
    std::vector<char> big(64 << 20, 'x');
    // 64 << 20 is 67108864 bytes, far more than the socket buffers hold, so only a part can be
    // taken.
    const long sent = p.server->TrySend(big.data(), big.size());
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, static_cast<long>(big.size()));
    EXPECT_EQ(p.server->TrySend("data", 4), 0);
    p.client.reset();
    int error = 0;
    long r = 0;
    // The peer's closing reaches this end with a delay, so up to 100 tries, 2 ms apart, are
    // allowed before -1 must appear.
    for (int i = 0; i < 100 && r >= 0; ++i) {
        r = p.server->TrySend("data", 4, &error);
        if (r >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(r, -1);
    EXPECT_NE(error, 0);
}

TEST(Socket, SendToClosedPeerFailsWithoutSignal) {
    Pair p = Connect();
    ASSERT_TRUE(p.server);
    p.client.reset();
    int error = 0;
    long sent = 0;
    // The first send after the peer has closed can still succeed, since the reset only comes back
    // in answer to it. A SIGPIPE raised by a later send would end the whole test program.
    for (int i = 0; i < 100 && error == 0; ++i) {
        sent = p.server->Send("data", 4, &error);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_LT(sent, 4);
    EXPECT_TRUE(error == WSAECONNRESET || error == WSAESHUTDOWN) << error;
}

TEST(Socket, ConnectRefused) {
    uint16_t port;
    {
        // Listening briefly yields a port number that was free a moment ago; once the listener is
        // gone, a connection to it is refused.
        auto l = TcpListener::Listen(0, 1);
        ASSERT_TRUE(l);
        port = l->Port();
    }
    int error = 0;
    EXPECT_FALSE(ConnectTcp("127.0.0.1", port, &error, 2000));
    EXPECT_EQ(error, WSAECONNREFUSED);
}

TEST(Socket, RestartedListenerGetsItsPortBack) {
    Pair p = Connect();
    ASSERT_TRUE(p.server);
    uint16_t port = p.listener->Port();
    // The server side closes first, leaving its end in TIME_WAIT.
    p.server.reset();
    char buf[4];
    // The 0 confirms that the server's close has arrived before the client closes, which fixes the
    // server as the side that closed first.
    EXPECT_EQ(p.client->Receive(buf, sizeof buf), 0);
    p.client.reset();
    p.listener.reset();
    int error = 0;
    // Without address reuse the bind would fail while the old connection lingers. The second
    // listener below shows that reuse does not let two live listeners share the port.
    auto again = TcpListener::Listen(port, 8, &error);
    EXPECT_TRUE(again) << error;
    auto taken = TcpListener::Listen(port, 8, &error);
    EXPECT_FALSE(taken);
    EXPECT_EQ(error, WSAEADDRINUSE);
}

TEST(Socket, ListenerShutdownWakesAccept) {
    auto l = TcpListener::Listen(0, 4);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->WaitAcceptable(10), 0);
    std::atomic<bool> returned{false};
    std::thread t([&] {
        // Shutdown makes Accept return null. If it did not wake the call, the join below would
        // hang.
        EXPECT_FALSE(l->Accept());
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    l->Shutdown();
    t.join();
    EXPECT_TRUE(returned);
}

TEST(Socket, UdpToLoopback) {
    auto r = UdpReceiver::Bind(0);
    ASSERT_TRUE(r);
    EXPECT_TRUE(SendUdp("127.0.0.1", r->Port(), "ping", 4));
    EXPECT_TRUE(SendUdp("localhost", r->Port(), "pong!", 5));
    char buf[16];
    // Datagrams keep their bounds: the 16-byte buffer could hold both messages, yet each Receive
    // returns just one.
    EXPECT_EQ(r->Receive(buf, sizeof buf, 5000), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    EXPECT_EQ(r->Receive(buf, sizeof buf, 5000), 5);
    int error = 0;
    EXPECT_EQ(r->Receive(buf, sizeof buf, 20, &error), -1);
    EXPECT_EQ(error, WSAETIMEDOUT);
}

TEST(Socket, ResolveIPv4GivesDottedAddresses) {
    std::vector<std::string> addresses;
    ASSERT_TRUE(platform::ResolveIPv4("127.0.0.1", &addresses));
    EXPECT_EQ(addresses, std::vector<std::string>{"127.0.0.1"});
    ASSERT_TRUE(platform::ResolveIPv4("localhost", &addresses));
    // The system may list further addresses for localhost, so only the presence of this one is
    // checked.
    EXPECT_NE(std::find(addresses.begin(), addresses.end(), "127.0.0.1"), addresses.end());
    // The list still holds the localhost result here, so a failed lookup must clear it rather than
    // leave old addresses behind.
    EXPECT_FALSE(platform::ResolveIPv4("", &addresses));
    EXPECT_TRUE(addresses.empty());
}
