/*
 * Starts, finds, waits for and ends real processes on Linux through an interface that speaks in
 * Windows error codes and image names. Most tests run the helper program with a mode word such as
 * "exit" or "report" first, then judge by its exit code or by a file it wrote, which is read after
 * Wait so that it is complete. Copies of the helper with this process's pid in their name keep the
 * counts by image name apart from other processes. The session tests also write a console_session
 * setting that names a session and its user.
 */
#include "platform/process.h"
#include "platform/session.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "test_support.h"

using namespace platform;

class ProcessTest : public InstallDirTest {};

TEST_F(ProcessTest, ReportsExitCode) {
    auto child = StartProcess(HelperPath(), {"exit", "7"}, {});
    ASSERT_TRUE(child);
    EXPECT_EQ(child->Wait(10000), WAIT_OBJECT_0);
    EXPECT_FALSE(child->IsRunning());
    EXPECT_EQ(child->ExitCode(), 7u);
}

TEST_F(ProcessTest, PassesArgumentsAsIsAndWorkingFolder) {
    fs::path work = dir_ / "work dir";
    fs::create_directories(work);
    fs::path out = dir_ / "report.txt";
    // No shell: quotes, spaces and $ reach the program unchanged.
    auto child = StartProcess(HelperPath(), {"report", out.string(), "a b", "$HOME;ls", "\"q\""}, work);
    ASSERT_TRUE(child);
    child->Wait(10000);
    EXPECT_EQ(child->ExitCode(), 0u);
    // The helper writes its working folder first and then one argument per line, so a word split
    // or expanded by a shell would change the text.
    EXPECT_EQ(ReadFile(out), work.string() + "\na b\n$HOME;ls\n\"q\"\n");
}

TEST_F(ProcessTest, OutputIsReadUntilItsEndTheBoundOrTheTimeOut) {
    // The odd line end has to come back byte for byte, so any newline conversion on the way would
    // fail the first case.
    const std::string text = "UUID=ABC\r\r\n";
    struct Case {
        std::vector<std::string> args;
        std::size_t maxBytes;
        DWORD timeoutMs;
        std::string want;  // what must have arrived: all of it, or a prefix
        bool whole;
    } cases[] = {
        {{"print", text, "end"}, 1024, 10000, text, true},  // the program ends its output
        {{"print", text}, 4, 10000, "UUID", true},          // the bound ends the read
        {{"print", text}, 1024, 200, text, false},          // the time-out ends a program that hangs
    };
    for (const Case& c : cases) {
        // Old content shows that the call replaces the string instead of appending to it.
        std::string out = "stale";
        // Reaching the bound or the time-out still counts as success; the call below returns false
        // because its program cannot be started.
        EXPECT_TRUE(RunProgramForOutput(HelperPath(), c.args, dir_, c.maxBytes, c.timeoutMs, &out));
        if (c.whole) {
            EXPECT_EQ(out, c.want);
        } else {
            // After 200 ms anything from nothing to the full text may have arrived. Both "" and
            // "UUID" match as prefixes, while a wrong byte or a longer output does not.
            EXPECT_EQ(c.want.compare(0, out.size(), out), 0) << out;
        }
    }
    std::string out;
    EXPECT_FALSE(RunProgramForOutput(dir_ / "NoSuchProgram.exe", {}, dir_, 1024, 300, &out));
    EXPECT_TRUE(out.empty());
}

TEST_F(ProcessTest, ChildInheritsOnlyStandardDescriptors) {
    // The bound is 64 MiB. The object stays alive while the descriptor below is opened, so the two
    // cannot share a number.
    auto sealed = SealedProgram::Load(HelperPath(), 64 << 20);
    ASSERT_TRUE(sealed);
    // A descriptor opened without close-on-exec, as a lock file or a
    // listening socket may be: no child may hold it.
    const int leak = ::open(HelperPath().c_str(), O_RDONLY);
    // Numbers 0 to 2 are the standard descriptors, so the leaked one must lie above them for the
    // checks below to tell it apart.
    ASSERT_GT(leak, 2);
    const fs::path out = dir_ / "fds.txt";
    // Takes over the child and returns an empty list when the start, the wait or the exit code
    // fails, so the checks for an empty list below catch those failures too.
    auto fdsOf = [&](std::unique_ptr<ChildProcess> child) {
        std::vector<int> fds;
        if (!child || child->Wait(10000) != WAIT_OBJECT_0 || child->ExitCode() != 0) return fds;
        std::istringstream lines(ReadFile(out));
        for (int fd; lines >> fd;) fds.push_back(fd);
        return fds;
    };
    const std::vector<int> plain = fdsOf(StartProcess(HelperPath(), {"fds", out.string()}, {}));
    // A sealed start keeps the program's own descriptor (a script's
    // interpreter reads it), nothing of ours.
    const std::vector<int> fromSealed = fdsOf(sealed->Start({"fds", out.string()}, {}));
    ::close(leak);
    ASSERT_FALSE(plain.empty());
    for (int fd : plain) EXPECT_LE(fd, 2) << "descriptor " << fd << " reached the child";
    ASSERT_FALSE(fromSealed.empty());
    EXPECT_EQ(std::count(fromSealed.begin(), fromSealed.end(), leak), 0) << "the sealed start passed it on";
    // Three standard descriptors plus the sealed program's own one make at most 4.
    EXPECT_LE(fromSealed.size(), 4u);
}

TEST_F(ProcessTest, MissingProgramFailsWithFileNotFound) {
    DWORD error = 0;
    EXPECT_FALSE(StartProcess(dir_ / "NoSuchProgram.exe", {}, {}, &error));
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
    // The program exists here and only the working folder is missing, which must be told apart by
    // its own error code.
    EXPECT_FALSE(StartProcess(HelperPath(), {}, dir_ / "missing", &error));
    EXPECT_EQ(error, ERROR_PATH_NOT_FOUND);
}

TEST_F(ProcessTest, ImageNamesCountTerminateAndExitCodes) {
    // The pid keeps the name apart from other runs. Five letters and at most seven digits also
    // stay below the kernel's 15-character limit for process names.
    const std::string name = "NqImg" + std::to_string(getpid());
    CopyHelper(dir_, name);
    // "X.exe" starts the file X, as the Windows image name would.
    auto a = StartProcess(dir_ / (name + ".exe"), {}, dir_);
    auto b = StartProcess(dir_ / name, {}, dir_);
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_TRUE(WaitFor([&] { return CountProcessesByImage(name + ".exe") == 2; }));
    // The match ignores case, and the ".exe" is optional, as the search by bare name below shows:
    // each form must find the same two processes.
    EXPECT_EQ(CountProcessesByImage(AsciiUpper(name) + ".EXE"), 2);
    auto pids = FindProcessesByImage(name);
    // The search promises no order, so both lists are sorted before they are compared.
    std::sort(pids.begin(), pids.end());
    std::vector<ProcessId> want{a->Id(), b->Id()};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(pids, want);
    bool listed = false;
    for (const ProcessEntry& e : ListProcesses())
        if (e.pid == a->Id()) {
            listed = true;
            // The listed name carries ".exe" although the file on disk has no such ending.
            EXPECT_EQ(e.imageName, name + ".exe");
            EXPECT_EQ(e.parentPid, CurrentProcessId());
        }
    EXPECT_TRUE(listed);

    // STILL_ACTIVE stands in for an exit code while the process runs; afterwards the value given
    // to Terminate is reported.
    EXPECT_EQ(a->ExitCode(), STILL_ACTIVE);
    EXPECT_TRUE(a->Terminate(3));
    EXPECT_EQ(a->Wait(10000), WAIT_OBJECT_0);
    EXPECT_EQ(a->ExitCode(), 3u);
    // A process that has already ended cannot be terminated again, and its exit code of 3 is not
    // to be replaced by 4.
    EXPECT_FALSE(a->Terminate(4));

    EXPECT_TRUE(IsProcessRunning(b->Id()));
    // The same rules hold when only the id is known: true for the first call, false once the
    // process has ended.
    EXPECT_TRUE(TerminateProcessById(b->Id(), 1));
    EXPECT_EQ(b->Wait(10000), WAIT_OBJECT_0);
    EXPECT_FALSE(IsProcessRunning(b->Id()));
    EXPECT_EQ(CountProcessesByImage(name + ".exe"), 0);
    EXPECT_FALSE(TerminateProcessById(b->Id(), 1));
}

TEST_F(ProcessTest, EndedButUnreapedChildDoesNotCount) {
    const std::string name = "NqZmb" + std::to_string(getpid());
    CopyHelper(dir_, name);
    auto child = StartProcess(dir_ / name, {"exit", "0"}, dir_);
    ASSERT_TRUE(child);
    // An unreaped process keeps its pid, so no new process can take the number while the test
    // polls it.
    ProcessId pid = child->Id();
    // Not waited for: the ended child is a zombie until reaped.
    EXPECT_TRUE(WaitFor([&] { return !IsProcessRunning(pid); }));
    EXPECT_EQ(CountProcessesByImage(name), 0);
}

TEST_F(ProcessTest, WaitTimesOutWhileRunning) {
    auto child = StartProcess(HelperPath(), {"sleep", "5000"}, {});
    ASSERT_TRUE(child);
    EXPECT_EQ(child->Wait(30), WAIT_TIMEOUT);
    EXPECT_TRUE(child->IsRunning());
    // Ends the sleeper early and waits for it, so it does not outlive the test.
    child->Terminate(0);
    child->Wait(10000);
}

TEST_F(ProcessTest, RunsCommandFileInItsFolder) {
    // The folder is not created here; WriteFile has to make it along with the file.
    fs::path folder = dir_ / "UPD_PACKAGE";
    WriteFile(folder / "install.bat", "echo done > result.txt\r\nexit 5\r\n");
    DWORD code = 0;
    // True means that the file ran, whatever its exit code, which comes back separately. The
    // relative result.txt must land beside the script, and the carriage return after "exit 5" must
    // not spoil the number.
    ASSERT_TRUE(RunCommandFile(folder / "install.bat", &code));
    EXPECT_EQ(code, 5u);
    // Only the first four characters count, which leaves open whether the blank before ">" is
    // kept.
    EXPECT_EQ(ReadFile(folder / "result.txt").substr(0, 4), "done");
    EXPECT_FALSE(RunCommandFile(folder / "missing.bat", &code));

    // "@" and "echo off" are cmd's: the lines still run, and nothing else does.
    WriteFile(folder / "quiet.bat", "@echo off\r\n@echo quiet> quiet.txt\r\n  @ECHO ON\r\nexit 3\r\n");
    ASSERT_TRUE(RunCommandFile(folder / "quiet.bat", &code));
    EXPECT_EQ(code, 3u);
    // The whole content is compared here, so neither a carriage return nor an echoed command line
    // may end up in it.
    EXPECT_EQ(ReadFile(folder / "quiet.txt"), "quiet\n");
}

TEST_F(ProcessTest, InstallDirFollowsSettingElseProgramFolder) {
    EXPECT_EQ(InstallDir(), dir_);
    EXPECT_EQ(RunDir(), dir_ / "run");
    EXPECT_EQ(CurrentProgramPath().filename(), "platform_tests");
    // The folder came from this variable. Without it the answer falls back to the folder of the
    // running program.
    unsetenv("NOVIQ_INSTALL_DIR");
    EXPECT_EQ(InstallDir(), CurrentProgramPath().parent_path());
    EXPECT_EQ(ProcessProgramPath(CurrentProcessId()), CurrentProgramPath());
}

TEST_F(ProcessTest, UnprivilegedCallerSeesOtherAccountsProcessesByFullName) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no 'nobody' account";
    // Longer than the kernel's 15-character process name.
    const std::string name = "NqLongImageName" + std::to_string(getpid());
    // The fixed part is exactly 15 characters, so a name cut at the kernel's limit would lose the
    // pid digits and no longer match.
    CopyHelper(dir_, name);
    auto target = StartProcess(dir_ / name, {}, dir_);
    ASSERT_TRUE(target);
    // The helper counts under the uid of "nobody" and returns the count as its exit code, so one
    // running copy gives 1.
    auto counter = StartProcess(HelperPath(), {"count-as", std::to_string(nobody->pw_uid), name + ".exe"}, {});
    ASSERT_TRUE(counter);
    counter->Wait(10000);
    EXPECT_EQ(counter->ExitCode(), 1u);
    target->Terminate(0);
    target->Wait(10000);
}

// Adds an output folder that any account can write, because the helper runs under the session
// user's account in these tests and has to leave its report somewhere.
class SessionUserStartTest : public InstallDirTest {
protected:
    void SetUp() override {
        // Must run first, since it provides dir_, on which the output folder is built.
        InstallDirTest::SetUp();
        out_ = dir_ / "out";
        fs::create_directories(out_);
        fs::permissions(out_, fs::perms::all);   // writable by the session's user
    }
    fs::path out_;
};

TEST_F(SessionUserStartTest, RunsAsTheSessionUsersAccountWithItsGroupsOnly) {
    passwd* pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    std::string want = std::to_string(uid) + " " + std::to_string(gid);
    gid_t groups[64];
    // Holds the capacity on the way in and the number of groups on the way out; getgrouplist
    // returns -1 when the array is too small.
    int n = 64;
    ASSERT_GE(getgrouplist("nobody", gid, groups, &n), 0);
    // The list includes the primary group, so the gid appears twice: an account with uid and gid
    // 65534 and no further groups gives "65534 65534 65534".
    for (int i = 0; i < n; ++i) want += " " + std::to_string(groups[i]);

    WriteFile(RunPath() / "console_session", "3 nobody");
    const fs::path ids = out_ / "ids.txt";
    // Starts at a value other than success, so the call has to write ERROR_SUCCESS itself.
    DWORD error = 99;
    auto child = StartProcessAsSessionUser(3, HelperPath(), {"ids", ids.string()}, out_, &error);
    ASSERT_TRUE(child);
    EXPECT_EQ(error, ERROR_SUCCESS);
    ASSERT_EQ(child->Wait(10000), WAIT_OBJECT_0);
    EXPECT_EQ(child->ExitCode(), 0u);
    // A group left over from the calling account would add a number to the first line and fail the
    // comparison.
    EXPECT_EQ(ReadFile(ids), want + "\n" + out_.string() + "\n");

    // Without arguments the helper keeps running, which gives time to ask for the owner of the
    // process.
    auto running = StartProcessAsSessionUser(3, HelperPath(), {}, out_, &error);
    ASSERT_TRUE(running);
    EXPECT_EQ(ProcessUserName(running->Id()), "nobody");
    running->Terminate(1);
    running->Wait(10000);
}

// The tray started for the setting's user lives in that account's home and runtime folder on
// the caller's display, and gets nothing of the caller's own display access or user bus.
TEST_F(SessionUserStartTest, TheSettingsUserGetsItsOwnHomeAndTheCallersDisplay) {
    passwd* pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    const std::string home = pw->pw_dir;
    WriteFile(RunPath() / "console_session", "3 nobody");
    // Set in the caller so that the child's report shows which of the three are passed on: DISPLAY
    // is, the other two are not.
    setenv("DISPLAY", ":42", 1);
    setenv("XAUTHORITY", "/root/.Xauthority", 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/0/bus", 1);
    const fs::path env = out_ / "env.txt";
    DWORD error = 99;
    auto child = StartProcessAsSessionUser(
        3, HelperPath(), {"env", env.string(), "DISPLAY", "HOME", "USER", "LOGNAME", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"},
        out_, &error);
    // Cleared before the first assertion, because a failing ASSERT leaves the test at once and
    // would hand these values to later tests in this process.
    unsetenv("DISPLAY");
    unsetenv("XAUTHORITY");
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(child);
    ASSERT_EQ(child->Wait(10000), WAIT_OBJECT_0);
    // The helper reports each name in the order given, as NAME=value or as "NAME unset".
    EXPECT_EQ(ReadFile(env), "DISPLAY=:42\nHOME=" + home +
                                 "\nUSER=nobody\nLOGNAME=nobody\nXAUTHORITY unset\nDBUS_SESSION_BUS_ADDRESS unset\n");
}

TEST_F(SessionUserStartTest, WithoutAUserForTheSessionNothingStarts) {
    const fs::path file = RunPath() / "console_session";
    const fs::path ids = out_ / "ids.txt";
    const struct {
        const char* setting;
        DWORD session;
    } cases[] = {
        {"3 no-such-account-here", 3},   // the named user has no account
        {"3", 3},                        // no user named: never this process's own account
        {"3 nobody", 4},                 // not the console session
        {"none", kNoConsoleSession},     // no console session
    };
    for (const auto& c : cases) {
        WriteFile(file, c.setting);
        // Reset for each case, so an error code left by the previous one cannot satisfy the check.
        DWORD error = 0;
        EXPECT_FALSE(StartProcessAsSessionUser(c.session, HelperPath(), {"ids", ids.string()}, out_, &error))
            << c.setting;
        EXPECT_EQ(error, ERROR_NO_TOKEN) << c.setting;
    }
    // With a valid session and user the account is no longer the obstacle, so the errors below
    // concern the program itself.
    WriteFile(file, "3 nobody");
    DWORD error = 0;
    EXPECT_FALSE(StartProcessAsSessionUser(3, dir_ / "NoSuchProgram.exe", {}, out_, &error));
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
    // A program the account may not run fails as the start's own error.
    const fs::path locked = dir_ / "locked";
    fs::create_directories(locked);
    // Only the owner may enter this folder. Root can still copy the program into it, but "nobody"
    // cannot reach it to run it.
    fs::permissions(locked, fs::perms::owner_all);
    const fs::path program = CopyHelper(locked, "Locked.exe");
    EXPECT_FALSE(StartProcessAsSessionUser(3, program, {"ids", ids.string()}, out_, &error));
    EXPECT_EQ(error, ERROR_ACCESS_DENIED);
    // The missing report shows that none of the refused starts ran the helper after all, under
    // whatever account.
    EXPECT_FALSE(fs::exists(ids));
}

TEST_F(ProcessTest, TerminateByImageEndsEveryCopyAndWithChildrenTheirDescendants) {
    const std::string tag = std::to_string(getpid());
    const std::string top = "TrayTop" + tag;
    const std::string kid = "TrayKid" + tag;
    const fs::path kidPath = CopyHelper(dir_, kid);
    const fs::path topPath = CopyHelper(dir_, top);
    auto a = StartProcess(topPath, {"parent", kidPath.string()}, dir_);
    auto b = StartProcess(topPath, {"parent", kidPath.string()}, dir_);
    ASSERT_TRUE(a && b);
    // Each top process starts one kid. Both kids must exist before the tops are ended, or a top
    // could die before it had started its own.
    ASSERT_TRUE(WaitFor([&] { return CountProcessesByImage(kid + ".exe") == 2; }));

    // With false only the processes of that name are ended, and the result is how many there were.
    EXPECT_EQ(TerminateProcessesByImage(top + ".exe", false), 2);
    EXPECT_EQ(a->Wait(10000), WAIT_OBJECT_0);
    EXPECT_EQ(b->Wait(10000), WAIT_OBJECT_0);
    EXPECT_EQ(CountProcessesByImage(kid + ".exe"), 2);   // orphans, left alone
    EXPECT_EQ(TerminateProcessesByImage(kid + ".exe", false), 2);
    // The kids are not children of this process, so there is no handle to wait on and the count is
    // polled instead.
    EXPECT_TRUE(WaitFor([&] { return CountProcessesByImage(kid + ".exe") == 0; }));

    auto c = StartProcess(topPath, {"parent", kidPath.string()}, dir_);
    ASSERT_TRUE(c);
    ASSERT_TRUE(WaitFor([&] { return CountProcessesByImage(kid + ".exe") == 1; }));
    // With true the descendants are ended and counted too: one top and one kid give 2.
    EXPECT_EQ(TerminateProcessesByImage(top, true), 2);
    EXPECT_EQ(c->Wait(10000), WAIT_OBJECT_0);
    EXPECT_TRUE(WaitFor([&] { return CountProcessesByImage(kid + ".exe") == 0; }));
    // Finding nothing to end gives 0.
    EXPECT_EQ(TerminateProcessesByImage(top, true), 0);
}

TEST_F(ProcessTest, SealedProgramRunsTheBytesItReadEvenWhenTheFileIsReplaced) {
    const fs::path script = dir_ / "setupV1.2.9.exe";
    const fs::path out = dir_ / "ran.txt";
    // The script writes its first word and its arguments to a file, which shows both which version
    // ran and whether the arguments reached it.
    WriteFile(script, "#!/bin/sh\necho \"first $*\" > '" + out.string() + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    DWORD error = 0;
    auto sealed = SealedProgram::Load(script, 1 << 20, &error);
    ASSERT_TRUE(sealed) << error;
    // The bytes are held from the load on, so a caller can check them here and later run exactly
    // what it checked.
    EXPECT_EQ(sealed->Bytes(), ReadFile(script));
    // Swapped after the check: the held bytes run, not the new file.
    WriteFile(script, "#!/bin/sh\necho second > '" + out.string() + "'\n");
    auto child = sealed->Start({"/S"}, dir_, &error);
    ASSERT_TRUE(child) << error;
    EXPECT_EQ(child->Wait(10000), WAIT_OBJECT_0);
    EXPECT_EQ(child->ExitCode(), 0u);
    EXPECT_EQ(ReadFile(out), "first /S\n");
}

TEST_F(ProcessTest, SealedProgramRefusesAMissingFileAFolderAndTooManyBytes) {
    WriteFile(dir_ / "big.exe", std::string(100, 'x'));
    DWORD error = 0;
    EXPECT_FALSE(SealedProgram::Load(dir_ / "none.exe", 1000, &error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // A folder exists but is no program file, so the load has to fail.
    EXPECT_FALSE(SealedProgram::Load(dir_, 1000));
    // The bound is inclusive: the file has 100 bytes, so 99 refuses it and 100 lets it load.
    EXPECT_FALSE(SealedProgram::Load(dir_ / "big.exe", 99));
    EXPECT_TRUE(SealedProgram::Load(dir_ / "big.exe", 100));
}

TEST_F(ProcessTest, CountersFollowThreadsAndHandlesOfAProcess) {
    // A sanitizer runtime starts its own helper thread along with the first
    // thread a program makes: let that happen before counting.
    std::thread([] {}).join();
    ProcessCounters before;
    ASSERT_TRUE(ReadProcessCounters(CurrentProcessId(), &before));
    EXPECT_GT(before.residentBytes, 0u);
    EXPECT_GE(before.threads, 1u);

    std::promise<void> release;
    // The thread blocks on the promise, so it is surely still alive when the second reading is
    // taken.
    std::thread waiter([f = release.get_future()]() mutable { f.wait(); });
    std::ofstream file(dir_ / "held.txt");
    ProcessCounters during;
    ASSERT_TRUE(ReadProcessCounters(CurrentProcessId(), &during));
    // One more thread and one more open file are expected exactly, so nothing else may be started
    // or opened between the two readings.
    EXPECT_EQ(during.threads, before.threads + 1);
    EXPECT_EQ(during.handles, before.handles + 1);
    // Has to come before the join, since the thread waits for this value without limit.
    release.set_value();
    waiter.join();
    file.close();

    auto child = StartProcess(HelperPath(), {"exit", "0"}, {});
    ASSERT_TRUE(child);
    const ProcessId gone = child->Id();
    ASSERT_EQ(child->Wait(10000), WAIT_OBJECT_0);
    // Drops the last hold on the ended child, after which its id must give no counters.
    child.reset();
    EXPECT_FALSE(ReadProcessCounters(gone, &during));
}
