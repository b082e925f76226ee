// NOVIQStarter keeps the real NOVIQService running and stops it through its
// hidden window.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "platform/process.h"
#include "platform/service_control.h"
#include "platform/window.h"

namespace {

using namespace systest;

// The core service processes started from this installation folder.
std::vector<platform::ProcessId> ServicePids(const Installation& inst) {
    std::vector<platform::ProcessId> pids;
    for (auto pid : platform::FindProcessesByImage("NOVIQService.exe")) {
        // Matching on the parent folder leaves out services of the same name that run from other
        // installations, so the callers neither count nor terminate them.
        if (platform::ProcessProgramPath(pid).parent_path() == inst.Dir()) pids.push_back(pid);
    }
    return pids;
}

// Polls cond every 50 ms and returns as soon as it holds. Only the sleeps count towards ms, so a
// slow cond makes the wait longer. With ms = 120 it checks after 0, 50 and 100 ms of sleep, then a
// last time after 150; with ms = 0 it checks once.
bool WaitFor(const std::function<bool()>& cond, int ms) {
    for (int waited = 0; waited < ms; waited += 50) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return cond();
}

struct StarterInstallation {
    StarterInstallation() {
        inst.AddProgram("NOVIQService");
        inst.AddProgram("NOVIQStarter");
        starter = inst.Start("NOVIQStarter");
    }
    // The starter launches the service itself, so a test that an ASSERT ends early could leave one
    // running. This body runs before inst is destroyed, so ServicePids can still ask for its
    // folder.
    ~StarterInstallation() {
        for (auto pid : ServicePids(inst)) platform::TerminateProcessById(pid, 1);
    }
    Installation inst;
    platform::ChildProcess* starter = nullptr;
};

TEST(StarterSystem, StartsTheServiceAgainAndStopsItCleanly) {
    StarterInstallation s;
    ASSERT_TRUE(s.starter);
    const uint16_t port = s.inst.WaitServicePort(10000);
    ASSERT_NE(port, 0);
    {
        auto c = Client::Connect(port);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->Register(CLIENT_TYPE_APP1), 0);
    }
    std::vector<platform::ProcessId> first = ServicePids(s.inst);
    ASSERT_EQ(first.size(), 1u);

    // Killed, it is started again within the 5-s cycle.
    ASSERT_TRUE(platform::TerminateProcessById(first[0], 1));
    // Right after the kill the list may be empty or still hold the old process. Only a single
    // entry with a different id proves a restart.
    ASSERT_TRUE(WaitFor([&] {
        auto now = ServicePids(s.inst);
        return now.size() == 1 && now[0] != first[0];
    }, After(kStarterCycleMs)));
    EXPECT_TRUE(s.inst.WaitForLog(" Start NOVIQ (2) OK.\n", kStepMs));
    // The new service serves clients.
    EXPECT_TRUE(WaitFor([&] {
        // Each round makes a new connection, because the process can exist before it listens; a
        // failed attempt just leads to the next poll.
        auto c = Client::Connect(port, 500);
        return c && c->Register(CLIENT_TYPE_APP1) == 0;
    }, kStepMs));

    // The service manager's stop: the service ends through its window message. The
    // restarted service serves clients before its window thread has made the window.
    ASSERT_TRUE(WaitFor([] { return platform::WindowExists(NQS_HIDDEN_WINDOW_TITLE); }, kStepMs));
    ASSERT_TRUE(platform::SendServiceControl(s.starter->Id(), platform::kServiceControlStop));
    EXPECT_EQ(WaitExit(s.starter, After(kStopWaitMs)), 0);
    // Checked without waiting, so the starter may exit only after its service has gone.
    EXPECT_TRUE(ServicePids(s.inst).empty());
    const std::string log = s.inst.ReadLogs();
    const auto posted = log.find("MainWinMsg 0x7E8 = 2024, wParam = 1, lParam=0");
    const auto stopped = log.rfind("NOVIQCore is stopped!");
    ASSERT_NE(posted, std::string::npos);
    // npos is the largest value, so without this check a missing stop line would pass the order
    // comparison below.
    ASSERT_NE(stopped, std::string::npos);
    EXPECT_LT(posted, stopped);
    EXPECT_NE(log.find(" Post message to MainWin : 2024 - 1 - 0 \n"), std::string::npos);
    EXPECT_NE(log.find(" System handle request STOP(1).\n"), std::string::npos);
}

TEST(StarterSystem, ShutdownPostsItsCode) {
    StarterInstallation s;
    ASSERT_TRUE(s.starter);
    ASSERT_TRUE(s.inst.WaitForLog("NOVIQCore is running ...", kStepMs));
    ASSERT_TRUE(WaitFor([] { return platform::WindowExists(NQS_HIDDEN_WINDOW_TITLE); }, kStepMs));
    ASSERT_TRUE(platform::SendServiceControl(s.starter->Id(), platform::kServiceControlShutdown));
    EXPECT_EQ(WaitExit(s.starter, After(kStopWaitMs)), 0);
    EXPECT_TRUE(ServicePids(s.inst).empty());
    // Shutdown is told from a plain stop by wParam: 5 here, 1 in the test above.
    EXPECT_TRUE(s.inst.WaitForLog("MainWinMsg 0x7E8 = 2024, wParam = 5, lParam=0", 1000));
    EXPECT_TRUE(s.inst.WaitForLog("NOVIQCore is stopped!", 1000));
    EXPECT_TRUE(s.inst.WaitForLog(" System handle request SHUTDOWN(5).\n", 1000));
}

}  // namespace
