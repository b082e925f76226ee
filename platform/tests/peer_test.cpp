/*
 * Looks up the process at the other end of a loopback TCP connection from the socket alone and
 * compares its pid and program path. The other end is this process itself, a child running a copy
 * of the helper, or, seen from a helper under another account, this process again. The listeners
 * ask for port 0, so the system picks a free port and Port() tells the client which one.
 */
#include "platform/peer.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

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
    // The same lookup from the client's side has to lead to the accepted socket, which this
    // process holds as well.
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
    // A copy under another name has its own path, so a lookup that wrongly returned the calling
    // program would fail the comparison.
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
    // The process must have ended before the lookup is repeated. The server socket on this side
    // stays open meanwhile.
    child->Wait(10000);
    EXPECT_FALSE(FindPeerProcess(*server, &peer));   // nobody at the other end any more
}

// An unprivileged program cannot look into a service of another account: the
// account holding the peer's socket then has to own the program file, which
// nobody else may change.
TEST_F(PeerProcessTest, AnotherAccountsPeerCountsByWhoOwnsTheProgramFile) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to take another account";
    passwd* pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    const fs::path ours = CurrentProgramPath();   // root's, not writable by others
    // Each copy breaks one condition only: this one keeps root as owner but lets the group write,
    // while the other has a strict mode but belongs to "nobody".
    const fs::path groupWritable = dir_ / "group_writable";
    const fs::path othersFile = dir_ / "others_file";
    fs::copy_file(ours, groupWritable);
    fs::copy_file(ours, othersFile);
    ASSERT_EQ(chmod(groupWritable.c_str(), 0775), 0);
    ASSERT_EQ(chmod(othersFile.c_str(), 0755), 0);
    ASSERT_EQ(chown(othersFile.c_str(), pw->pw_uid, pw->pw_gid), 0);
    // The other account has to pass through this folder to reach the files; execute permission
    // allows that without listing it.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);

    auto listener = TcpListener::Listen(0, 4);
    ASSERT_TRUE(listener);
    // The second field is the exit code expected from the helper: 1 when the named program is
    // accepted as the peer's, 0 when it is not.
    const struct {
        fs::path program;
        DWORD counts;
    } cases[] = {{ours, 1}, {groupWritable, 0}, {othersFile, 0}, {dir_ / "missing", 0}};
    for (const auto& c : cases) {
        auto child = StartProcess(HelperPath(),
                                  {"peer-as", std::to_string(pw->pw_uid), std::to_string(listener->Port()),
                                   c.program.string()},
                                  dir_);
        ASSERT_TRUE(child);
        ASSERT_EQ(child->Wait(10000), WAIT_OBJECT_0);
        EXPECT_EQ(child->ExitCode(), c.counts) << c.program;
        // Takes the finished helper's connection out of the listener's queue, which was created
        // with a backlog of 4, before the next case adds its own.
        listener->Accept();
    }
}
