/*
 * Exercises the hidden-window message channel from both ends: a window is created under a title,
 * PostWindowMessage finds it by that title, and Receive hands the messages to the owner in posting
 * order. The two sides meet at a Unix datagram socket in the install folder's run directory, which
 * several tests look up and handle directly. The fixture gives each test a fresh install folder,
 * so the same title can be reused without one test meeting another's window.
 */
#include "platform/window.h"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include "platform/process.h"
#include "test_support.h"

using namespace platform;

namespace {

const char* kTitle = "HiddenWin_TQ_NQserver";

// Returns the last socket the listing yields, or an empty path when there is none, so the answer
// is definite only while at most one window exists. The folder must exist, because
// directory_iterator throws otherwise.
fs::path OnlySocket(const fs::path& runDir) {
    fs::path found;
    for (const auto& e : fs::directory_iterator(runDir))
        if (e.is_socket()) found = e.path();
    return found;
}

}  // namespace

class WindowTest : public InstallDirTest {};

TEST_F(WindowTest, NewWindowIsEmptyThenTakesPostsInOrder) {
    auto w = HiddenWindow::Create(kTitle);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->Title(), kTitle);
    WindowMsg first;   // the display state comes with the power registration, not here
    EXPECT_EQ(w->Receive(&first, 50), WAIT_TIMEOUT);

    // WM_USER is 1024, so this message arrives as 2024 below.
    EXPECT_TRUE(PostWindowMessage(kTitle, WM_USER + 1000, 5, 42));
    const uint8_t dim = 2;
    EXPECT_TRUE(PostWindowMessage(kTitle, WM_POWERBROADCAST, PBT_POWERSETTINGCHANGE, 0, &dim, 1));
    EXPECT_TRUE(PostWindowMessage(kTitle, WM_WTSSESSION_CHANGE, WTS_SESSION_UNLOCK, 3));
    // The negative lParam checks that the sign survives the transport.
    EXPECT_TRUE(PostWindowMessage(kTitle, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, -1));

    WindowMsg m;
    ASSERT_EQ(w->Receive(&m, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(m.message, 2024u);
    EXPECT_EQ(m.wParam, 5u);
    EXPECT_EQ(m.lParam, 42);
    EXPECT_TRUE(m.data.empty());
    ASSERT_EQ(w->Receive(&m, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(m.message, WM_POWERBROADCAST);
    EXPECT_EQ(m.data, std::vector<uint8_t>{2});
    ASSERT_EQ(w->Receive(&m, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(m.message, WM_WTSSESSION_CHANGE);
    EXPECT_EQ(m.wParam, WTS_SESSION_UNLOCK);
    EXPECT_EQ(m.lParam, 3);
    ASSERT_EQ(w->Receive(&m, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(m.message, WM_DEVICECHANGE);
    EXPECT_EQ(m.lParam, -1);
    EXPECT_EQ(w->Receive(&m, 20), WAIT_TIMEOUT);
}

TEST_F(WindowTest, DeviceBroadcastTravelsInData) {
    auto w = HiddenWindow::Create(kTitle);
    ASSERT_TRUE(w);
    const std::string name = "\\\\?\\USB#VID_1A86&PID_5512#5&1a2b3c&0&2#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
    // The device type and name travel as bytes in the message, since a pointer in lParam would
    // mean nothing in another process.
    auto data = MakeDeviceBroadcast(DBT_DEVTYP_DEVICEINTERFACE, name);
    ASSERT_TRUE(PostWindowMessage(kTitle, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, 0, data.data(), data.size()));
    WindowMsg m;
    ASSERT_EQ(w->Receive(&m, 5000), WAIT_OBJECT_0);
    DWORD type = 0;
    std::string got;
    ASSERT_TRUE(ParseDeviceBroadcast(m.data, &type, &got));
    EXPECT_EQ(type, DBT_DEVTYP_DEVICEINTERFACE);
    EXPECT_EQ(got, name);
    // Two bytes cannot hold even the DWORD type, so parsing must refuse them.
    EXPECT_FALSE(ParseDeviceBroadcast({1, 2}, &type, &got));
}

TEST_F(WindowTest, PostWithoutWindowFailsAsFindWindowWould) {
    DWORD error = 0;
    EXPECT_FALSE(WindowExists(kTitle));
    EXPECT_FALSE(PostWindowMessage(kTitle, WM_USER, 0, 0, nullptr, 0, &error));
    EXPECT_EQ(error, ERROR_INVALID_WINDOW_HANDLE);

    {
        // w goes out of scope at the end of this block, which destroys the window.
        auto w = HiddenWindow::Create(kTitle);
        ASSERT_TRUE(w);
        EXPECT_TRUE(WindowExists(kTitle));
        EXPECT_FALSE(WindowExists("Another title"));
    }
    // Destroyed: the endpoint is gone and posts fail again.
    EXPECT_FALSE(WindowExists(kTitle));
    EXPECT_TRUE(OnlySocket(RunPath()).empty());
    EXPECT_FALSE(PostWindowMessage(kTitle, WM_USER, 0, 0, nullptr, 0, &error));
    EXPECT_EQ(error, ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(WindowTest, LeftoverSocketOfDeadWindowIsNoWindow) {
    fs::path socketPath;
    {
        auto w = HiddenWindow::Create(kTitle);
        ASSERT_TRUE(w);
        socketPath = OnlySocket(RunPath());
        // Keep a copy of the name as a crashed process would leave it.
        ASSERT_EQ(link(socketPath.c_str(), (RunPath() / "keep").c_str()), 0);
    }
    // The hard link kept the socket file alive after the window removed its own name. Renaming
    // puts it back, so the name exists but nobody receives on it.
    ASSERT_EQ(rename((RunPath() / "keep").c_str(), socketPath.c_str()), 0);
    DWORD error = 0;
    EXPECT_FALSE(WindowExists(kTitle));
    EXPECT_FALSE(PostWindowMessage(kTitle, WM_USER, 0, 0, nullptr, 0, &error));
    EXPECT_EQ(error, ERROR_INVALID_WINDOW_HANDLE);
    // A new window takes the name over.
    auto w = HiddenWindow::Create(kTitle);
    ASSERT_TRUE(w);
    EXPECT_TRUE(PostWindowMessage(kTitle, WM_USER, 0, 0));
}

TEST_F(WindowTest, SecondLiveWindowWithTitleIsRefused) {
    auto w = HiddenWindow::Create(kTitle);
    ASSERT_TRUE(w);
    DWORD error = 0;
    // The refusal must come from the live owner and not from the name alone, as a leftover name is
    // taken over in the test above.
    EXPECT_FALSE(HiddenWindow::Create(kTitle, &error));
    EXPECT_EQ(error, ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(WindowExists(kTitle));   // the first one is untouched
    EXPECT_FALSE(HiddenWindow::Create("", &error));
    EXPECT_EQ(error, ERROR_INVALID_PARAMETER);
}

TEST_F(WindowTest, DataLimitAndForeignDatagramsDropped) {
    auto w = HiddenWindow::Create(kTitle);
    ASSERT_TRUE(w);
    // One byte over the limit must be refused; after pop_back the vector holds exactly
    // kMaxWindowMsgData bytes, the largest size allowed.
    std::vector<uint8_t> big(kMaxWindowMsgData + 1, 7);
    DWORD error = 0;
    EXPECT_FALSE(PostWindowMessage(kTitle, WM_USER, 0, 0, big.data(), big.size(), &error));
    EXPECT_EQ(error, ERROR_INVALID_PARAMETER);
    big.pop_back();
    ASSERT_TRUE(PostWindowMessage(kTitle, WM_USER, 0, 0, big.data(), big.size()));

    // Garbage straight into the endpoint is dropped, the next message arrives.
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = OnlySocket(RunPath()).string();
    // addr was zeroed, so the path stays NUL-terminated although its NUL is not copied. The path
    // must be shorter than sun_path.
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    const char junk[] = "not a window message at all, but long enough";
    ASSERT_GT(sendto(fd, junk, sizeof junk, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
    ASSERT_TRUE(PostWindowMessage(kTitle, WM_USER + 1, 0, 0));

    WindowMsg m;
    ASSERT_EQ(w->Receive(&m, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(m.data, big);
    ASSERT_EQ(w->Receive(&m, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(m.message, WM_USER + 1);
}

TEST_F(WindowTest, SelfPostEndsOwnerLoop) {
    auto w = HiddenWindow::Create(kTitle);
    ASSERT_TRUE(w);
    std::thread owner([&] {
        WindowMsg m;
        // A timeout also ends the loop, so a lost message cannot hang the join; the check below
        // tells that end from a received WM_QUIT.
        while (w->Receive(&m, 10000) == WAIT_OBJECT_0 && m.message != WM_QUIT) {
        }
        EXPECT_EQ(m.message, WM_QUIT);
    });
    EXPECT_TRUE(w->Post(WM_QUIT, 0, 0));
    // The thread uses w by reference, so it must end before w is destroyed.
    owner.join();
}

TEST_F(WindowTest, TitleCannotLeaveRunFolder) {
    const std::string title = "../../x/..\\evil\n";
    auto w = HiddenWindow::Create(title);
    ASSERT_TRUE(w);
    fs::path sock = OnlySocket(RunPath());
    // The listing does not descend into subfolders, so finding the socket here shows that the dots
    // and slashes in the title did not lead out of the run folder.
    ASSERT_FALSE(sock.empty());
    EXPECT_EQ(sock.parent_path(), RunPath());
    EXPECT_TRUE(PostWindowMessage(title, WM_USER, 0, 0));
    // Without the trailing newline this is a different title, so the mapping to a socket name must
    // keep the two apart.
    EXPECT_FALSE(WindowExists("../../x/..\\evil"));
    // Long titles stay distinct.
    std::string longA(300, 'a'), longB = longA;
    // The titles differ only in their last character and are longer than the 255 bytes Linux
    // allows in a file name, so plain cutting would make them collide.
    longB.back() = 'b';
    auto a = HiddenWindow::Create(longA);
    ASSERT_TRUE(a);
    EXPECT_TRUE(WindowExists(longA));
    EXPECT_FALSE(WindowExists(longB));
}

TEST_F(WindowTest, LongInstallFolderStillWorks) {
    fs::path deep = dir_;
    // Six names of 20 characters with their separators add 126 characters, more than the 108 bytes
    // of sun_path on Linux, so the full socket path cannot serve as the address directly.
    for (int i = 0; i < 6; ++i) deep /= std::string(20, static_cast<char>('a' + i));
    fs::create_directories(deep);
    setenv("NOVIQ_INSTALL_DIR", deep.c_str(), 1);
    auto w = HiddenWindow::Create(kTitle);
    ASSERT_TRUE(w);
    EXPECT_TRUE(PostWindowMessage(kTitle, WM_USER, 1, 2));
    WindowMsg m;
    ASSERT_EQ(w->Receive(&m, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(m.wParam, 1u);
}

TEST_F(WindowTest, EndpointIsOwnerOnly) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to post as another user";
    passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no 'nobody' account";
    auto w = HiddenWindow::Create(kTitle);
    ASSERT_TRUE(w);
    fs::path sock = OnlySocket(RunPath());
    EXPECT_EQ(fs::status(sock).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // Another user cannot post ...
    std::string uid = std::to_string(nobody->pw_uid);
    auto child = StartProcess(HelperPath(), {"post-as", uid, kTitle, "2024"}, {});
    ASSERT_TRUE(child);
    child->Wait(10000);
    EXPECT_EQ(child->ExitCode(), ERROR_ACCESS_DENIED);

    // ... and it is the socket's mode that stops it.
    fs::permissions(sock, fs::perms::all);
    // The same command succeeds once the mode is open, so neither the folders on the path nor the
    // helper caused the refusal.
    child = StartProcess(HelperPath(), {"post-as", uid, kTitle, "2024"}, {});
    ASSERT_TRUE(child);
    child->Wait(10000);
    EXPECT_EQ(child->ExitCode(), ERROR_SUCCESS);
}

TEST_F(WindowTest, ManyPostsQueueWhileOwnerIsBusy) {
    auto w = HiddenWindow::Create(kTitle);
    ASSERT_TRUE(w);
    // Far more than a kernel datagram queue holds, none taken yet.
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(PostWindowMessage(kTitle, WM_USER, static_cast<WPARAM>(i), 0)) << i;
    WindowMsg m;
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(w->Receive(&m, 5000), WAIT_OBJECT_0);
        EXPECT_EQ(m.wParam, static_cast<WPARAM>(i));
    }
}

TEST_F(WindowTest, FullWindowQueueRefusesPosts) {
    auto w = HiddenWindow::Create(kTitle);
    ASSERT_TRUE(w);
    DWORD error = 0;
    std::size_t posted = 0;
    // The bound ends the loop even if no post is refused; error then stays 0 and the quota check
    // fails.
    while (posted < kMaxWindowQueue + 100 && PostWindowMessage(kTitle, WM_USER, 0, 0, nullptr, 0, &error))
        ++posted;
    EXPECT_EQ(error, ERROR_NOT_ENOUGH_QUOTA);
    EXPECT_GE(posted, kMaxWindowQueue);
    EXPECT_LE(posted, kMaxWindowQueue + 64);
    // Taking one message makes room again.
    WindowMsg m;
    ASSERT_EQ(w->Receive(&m, 1000), WAIT_OBJECT_0);
    // Room may appear with a delay, so the post is retried until one gets through.
    EXPECT_TRUE(WaitFor([&] { return PostWindowMessage(kTitle, WM_USER, 1, 0); }));
}
