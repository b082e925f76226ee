#include "platform/peer.h"

#include "test_support.h"

using namespace platform;

TEST(PeerProcess, FindsOwnProcessAtOtherEnd) {
    auto listener = TcpListener::Listen(0, 4);
    ASSERT_TRUE(listener);
    auto client = ConnectTcp("127.0.0.1", listener->Port());
    ASSERT_TRUE(client);
    auto server = listener->Accept();
    ASSERT_TRUE(server);
    PeerProcess peer;
    ASSERT_TRUE(FindPeerProcess(*server, &peer));
    EXPECT_EQ(peer.pid, CurrentProcessId());
    EXPECT_EQ(peer.program, CurrentProgramPath());
    ASSERT_TRUE(FindPeerProcess(*client, &peer));
    EXPECT_EQ(peer.pid, CurrentProcessId());
}

TEST(PeerProcess, ConnectionNotYetAcceptedBelongsToTheListener) {
    // The client looks before the server's accept: the listening process counts.
    auto listener = TcpListener::Listen(0, 4);
    ASSERT_TRUE(listener);
    auto client = ConnectTcp("127.0.0.1", listener->Port());
    ASSERT_TRUE(client);
    PeerProcess peer;
    ASSERT_TRUE(FindPeerProcess(*client, &peer));
    EXPECT_EQ(peer.pid, CurrentProcessId());
    EXPECT_EQ(peer.program, CurrentProgramPath());
}

class PeerProcessTest : public InstallDirTest {};

TEST_F(PeerProcessTest, FindsOtherProgramAndItsFile) {
    fs::path program = CopyHelper(dir_, "NOVIQTray");
    auto listener = TcpListener::Listen(0, 4);
    ASSERT_TRUE(listener);
    auto child = StartProcess(program, {"connect", std::to_string(listener->Port())}, dir_);
    ASSERT_TRUE(child);
    auto server = listener->Accept();
    ASSERT_TRUE(server);
    char c = 0;
    ASSERT_EQ(server->Receive(&c, 1), 1);   // the child is connected and running

    PeerProcess peer;
    ASSERT_TRUE(FindPeerProcess(*server, &peer));
    EXPECT_EQ(peer.pid, child->Id());
    EXPECT_EQ(peer.program, program);

    child->Terminate(0);
    child->Wait(10000);
    EXPECT_FALSE(FindPeerProcess(*server, &peer));   // nobody at the other end any more
}
