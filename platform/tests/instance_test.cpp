/*
 * Takes named locks through SingleInstance and checks who is refused, with which error, and when
 * the name is free again. Competing holders are either a second call in this process or a helper
 * process run with "hold", which creates a ready file that the test waits for before it tries the
 * name. The per-user tests point XDG_RUNTIME_DIR at a folder below dir_ and vary its owner and
 * permissions. Changing owners and starting a program as account 65534 needs root.
 */
#include "platform/instance.h"

#include "platform/process.h"
#include "test_support.h"

using namespace platform;

class SingleInstanceTest : public InstallDirTest {};

TEST_F(SingleInstanceTest, SecondHolderRefusedUntilFirstReleases) {
    DWORD error = 0;
    auto first = SingleInstance::Acquire("Global\\NOVIQService", &error);
    ASSERT_TRUE(first);
    EXPECT_EQ(error, ERROR_SUCCESS);
    // The refusal comes while first is still alive in this same process, so a lock that merely
    // excludes other processes would not pass.
    EXPECT_FALSE(SingleInstance::Acquire("Global\\NOVIQService", &error));
    EXPECT_EQ(error, ERROR_ALREADY_EXISTS);
    auto other = SingleInstance::Acquire("Global\\NOVIQTray", &error);
    EXPECT_TRUE(other);

    // Another process is refused as well.
    auto child = StartProcess(HelperPath(), {"hold", "Global\\NOVIQService", (dir_ / "ready").string()}, {});
    ASSERT_TRUE(child);
    EXPECT_EQ(child->Wait(10000), WAIT_OBJECT_0);
    // The helper's exit code carries the error of its own refused attempt, which is how the result
    // crosses the process boundary.
    EXPECT_EQ(child->ExitCode(), ERROR_ALREADY_EXISTS);

    first.reset();
    EXPECT_TRUE(SingleInstance::Acquire("Global\\NOVIQService", &error));
}

TEST_F(SingleInstanceTest, FreedWhenHolderProcessEnds) {
    fs::path ready = dir_ / "ready";
    auto holder = StartProcess(HelperPath(), {"hold", "NOVIQStarter", ready.string()}, {});
    ASSERT_TRUE(holder);
    // Without this wait the test could take the name before the helper does.
    ASSERT_TRUE(WaitFor([&] { return fs::exists(ready); }));
    DWORD error = 0;
    EXPECT_FALSE(SingleInstance::Acquire("NOVIQStarter", &error));
    EXPECT_EQ(error, ERROR_ALREADY_EXISTS);

    holder->Terminate(1);   // killed: no clean-up of its own
    // The name is free once the process has ended, so the end is awaited before the next attempt.
    holder->Wait(10000);
    EXPECT_TRUE(SingleInstance::Acquire("NOVIQStarter", &error));
}

// A folder of the account's own for the per-user place.
class PerUserInstanceTest : public InstallDirTest {
protected:
    // The base set-up runs first because runtime_ lies below its dir_. Owner-only permissions make
    // the folder acceptable as the account's own, which the refusal cases below then break one at
    // a time.
    void SetUp() override {
        InstallDirTest::SetUp();
        runtime_ = dir_ / "runtime";
        fs::create_directory(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    }
    // The variable belongs to the whole process and would otherwise reach later tests.
    void TearDown() override {
        unsetenv("XDG_RUNTIME_DIR");
        InstallDirTest::TearDown();
    }
    fs::path runtime_;
};

TEST_F(PerUserInstanceTest, SecondHolderRefusedUntilFirstReleases) {
    DWORD error = 0;
    auto first = SingleInstance::AcquirePerUser("NOVIQTray", &error);
    ASSERT_TRUE(first);
    EXPECT_EQ(error, ERROR_SUCCESS);
    std::string why;
    EXPECT_FALSE(SingleInstance::AcquirePerUser("NOVIQTray", &error, &why));
    EXPECT_EQ(error, ERROR_ALREADY_EXISTS);
    // The reason must name the folder in which the lock is held.
    EXPECT_NE(why.find(runtime_.string()), std::string::npos) << why;
    first.reset();
    EXPECT_TRUE(SingleInstance::AcquirePerUser("NOVIQTray", &error));
}

// Only a runtime folder that no other account can write into is the account's own.
TEST_F(PerUserInstanceTest, RefusedWhereTheRuntimeFolderIsNotTheAccountsOwn) {
    struct Case {
        const char* what;
        std::string value;   // XDG_RUNTIME_DIR; empty: unset
        fs::perms perms;
        unsigned owner;
        DWORD error;
    } cases[] = {
        {"unset", "", fs::perms::owner_all, 0, ERROR_PATH_NOT_FOUND},
        {"relative", "runtime", fs::perms::owner_all, 0, ERROR_PATH_NOT_FOUND},
        {"group may write", runtime_.string(), fs::perms::owner_all | fs::perms::group_all, 0, ERROR_ACCESS_DENIED},
        {"others may write", runtime_.string(), fs::perms::owner_all | fs::perms::others_all, 0, ERROR_ACCESS_DENIED},
        {"another account's", runtime_.string(), fs::perms::owner_all, 65534, ERROR_ACCESS_DENIED},
    };
    // From here "runtime" names the folder: only its being relative is wrong.
    const fs::path cwd = fs::current_path();
    // The working directory is shared by the whole process, so it is put back after the loop.
    fs::current_path(dir_);
    for (const Case& c : cases) {
        if (c.value.empty()) unsetenv("XDG_RUNTIME_DIR");
        else setenv("XDG_RUNTIME_DIR", c.value.c_str(), 1);
        fs::permissions(runtime_, c.perms);
        // Each row sets permissions and owner afresh, so nothing carries over from the row before;
        // 65534 in one row stands for a different account than the caller's.
        ASSERT_EQ(::chown(runtime_.c_str(), c.owner, c.owner), 0);
        DWORD error = 0;
        std::string why;
        EXPECT_FALSE(SingleInstance::AcquirePerUser("NOVIQTray", &error, &why)) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
        // A refusal must leave no lock file behind in the folder.
        EXPECT_TRUE(fs::is_empty(runtime_)) << c.what;
    }
    fs::current_path(cwd);
}

// A lock file in run/ of another account, held by it, is not the caller's
// lock: it is refused as one that cannot be made there, never as taken, and
// the per-user place stays free.
TEST_F(PerUserInstanceTest, AnotherAccountsLockInRunIsNotOurs) {
    struct Case {
        const char* what;
        fs::perms runPerms;
        bool madeForIt;   // the file made by root and given to the other account
    } cases[] = {
        {"sticky run/ every account may write", fs::perms::all | fs::perms::sticky_bit, false},
        {"run/ of root, a file given away", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                 fs::perms::others_read | fs::perms::others_exec,
         true},
    };
    const fs::path readyDir = dir_ / "ready";
    fs::create_directory(readyDir);
    // The holder runs as another account and has to create its ready file here.
    fs::permissions(readyDir, fs::perms::all | fs::perms::sticky_bit);
    int n = 0;
    for (const Case& c : cases) {
        // A name of its own for each row, NOVIQTray1 and then NOVIQTray2, keeps the lock files of
        // the rows apart.
        const std::string name = "NOVIQTray" + std::to_string(++n);
        fs::create_directories(RunPath());
        fs::permissions(RunPath(), c.runPerms);
        const fs::path file = RunPath() / ("sem_" + name + ".lock");
        if (c.madeForIt) {
            // The other account cannot create files in this row's run/, so the file is made
            // beforehand and handed over.
            std::ofstream(file).put('\n');
            ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
        }
        const fs::path ready = readyDir / name;
        // setpriv switches user and group, drops the supplementary groups and then runs the
        // helper, so the lock is held by a foreign account.
        auto holder = StartProcess("/usr/bin/setpriv",
                                   {"--reuid=65534", "--regid=65534", "--clear-groups", HelperPath().string(), "hold",
                                    name, ready.string()},
                                   {});
        ASSERT_TRUE(holder) << c.what;
        // The wait also ends when the holder exits early, so that the next check can report its
        // exit code instead of a bare timeout.
        ASSERT_TRUE(WaitFor([&] { return fs::exists(ready) || !holder->IsRunning(); })) << c.what;
        ASSERT_TRUE(holder->IsRunning()) << c.what << " exit " << holder->ExitCode();

        DWORD error = 0;
        std::string why;
        EXPECT_FALSE(SingleInstance::Acquire(name, &error, &why)) << c.what;
        EXPECT_EQ(error, ERROR_ACCESS_DENIED) << c.what;
        EXPECT_NE(why.find(file.string()), std::string::npos) << c.what << ": " << why;
        // The same name succeeds in the per-user place while the foreign holder is still running.
        EXPECT_TRUE(SingleInstance::AcquirePerUser(name, &error)) << c.what;
        holder->Terminate(1);
        holder->Wait(10000);
    }
}
