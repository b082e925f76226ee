/*
 * These tests launch a real child program that writes a marker file into its working folder and
 * then sleeps for a minute. One test follows a single start through checking, waiting, terminating
 * and closing; the other covers the second start function, stale copies of a record and programs
 * that do not exist. Each test runs in its own temporary folder, so a marker found there comes
 * from its own child.
 */
#include "strovin/strovin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "testsupport/temp_dir.h"

namespace fs = std::filesystem;

namespace {

const fs::path kChild = STROVIN_CHILD;

// Polls up to 500 times with 10 ms pauses, so it gives up after roughly five seconds.
bool Eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 500; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class StrovinTest : public ::testing::Test {
protected:
    void SetUp() override {
        tmp = std::make_unique<testsupport::TempDir>("strovin_");
        dir = tmp->path();
    }
    void TearDown() override { tmp.reset(); }
    std::unique_ptr<testsupport::TempDir> tmp;
    fs::path dir;
};

}  // namespace

TEST_F(StrovinTest, StartsInFolderChecksAndTerminates) {
    STARTUPINFOW si;
    PROCESS_INFORMATION pi;
    ASSERT_EQ(StartExternalProc(kChild.u16string().c_str(), dir.u16string().c_str(), &si, &pi), 1);
    EXPECT_NE(pi.hProcess, nullptr);
    EXPECT_NE(pi.dwProcessId, 0u);
    // The start returns without waiting for the child to get going, hence the polling. Finding the
    // file here also proves the working folder was applied.
    EXPECT_TRUE(Eventually([&] { return fs::exists(dir / "started.txt"); }));
    EXPECT_EQ(CheckProcStatus(u"strovin_child.exe"), 0);
    // The child sleeps for 60 seconds, so a 50 ms wait has to time out.
    EXPECT_EQ(WaitExternalProc(pi, 50), WAIT_TIMEOUT);

    EXPECT_EQ(TerminateExternalProc(pi), 1);
    // Terminating leaves the record open, so it can still be waited on.
    EXPECT_EQ(WaitExternalProc(pi, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(TerminateExternalProc(pi), 0);  // already ended

    CloseExternalProc(&pi);
    EXPECT_EQ(pi.hProcess, nullptr);
    EXPECT_EQ(pi.dwProcessId, 0u);
}

TEST_F(StrovinTest, ExStartCountsExactlyOneAndFailuresClearRecords) {
    STARTUPINFOW si;
    PROCESS_INFORMATION pi;
    EXPECT_EQ(StartExternalProcEx(kChild.u16string().c_str(), dir.u16string().c_str(), &si, &pi), 1);
    // Closing clears only pi; this copy keeps the old handle value for the check after the close.
    PROCESS_INFORMATION first = pi;
    EXPECT_EQ(TerminateExternalProc(first), 1);
    CloseExternalProc(&pi);
    EXPECT_EQ(TerminateExternalProc(first), 0);  // a closed record reaches nothing

    const fs::path missing = dir / "no_such_program";
    EXPECT_EQ(StartExternalProcEx(missing.u16string().c_str(), dir.u16string().c_str(), &si, &pi), 0);
    EXPECT_EQ(pi.hProcess, nullptr);
    EXPECT_EQ(StartExternalProc(missing.u16string().c_str(), dir.u16string().c_str(), &si, &pi), 0);
    EXPECT_EQ(CheckProcStatus(u"no_such_program.exe"), 1);
    EXPECT_EQ(TerminateExternalProc(PROCESS_INFORMATION{}), 0);
    // A null handle is never in the table, so even a zero timeout reports the process as ended.
    EXPECT_EQ(WaitExternalProc(PROCESS_INFORMATION{}, 0), WAIT_OBJECT_0);
}
