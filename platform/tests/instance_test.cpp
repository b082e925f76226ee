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
    EXPECT_FALSE(SingleInstance::Acquire("Global\\NOVIQService", &error));
    EXPECT_EQ(error, ERROR_ALREADY_EXISTS);
    auto other = SingleInstance::Acquire("Global\\NOVIQTray", &error);
    EXPECT_TRUE(other);

    // Another process is refused as well.
    auto child = StartProcess(HelperPath(), {"hold", "Global\\NOVIQService", (dir_ / "ready").string()}, {});
    ASSERT_TRUE(child);
    EXPECT_EQ(child->Wait(10000), WAIT_OBJECT_0);
    EXPECT_EQ(child->ExitCode(), ERROR_ALREADY_EXISTS);

    first.reset();
    EXPECT_TRUE(SingleInstance::Acquire("Global\\NOVIQService", &error));
}

TEST_F(SingleInstanceTest, FreedWhenHolderProcessEnds) {
    fs::path ready = dir_ / "ready";
    auto holder = StartProcess(HelperPath(), {"hold", "NOVIQStarter", ready.string()}, {});
    ASSERT_TRUE(holder);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(ready); }));
    DWORD error = 0;
    EXPECT_FALSE(SingleInstance::Acquire("NOVIQStarter", &error));
    EXPECT_EQ(error, ERROR_ALREADY_EXISTS);

    holder->Terminate(1);   // killed: no clean-up of its own
    holder->Wait(10000);
    EXPECT_TRUE(SingleInstance::Acquire("NOVIQStarter", &error));
}
