/*
 * Drives Starter through service runs against a fake core program in a temporary folder. The
 * fixture sets up the environment, log and config, runs WatchServiceMain on a second thread and
 * records the registration and the reported states through callbacks. The tests play the service
 * manager by calling ServiceControlHandler, then judge the outcome from the core's event file, the
 * log, the process list and the recorded states. Work on the watch thread and in the core process
 * is awaited by polling before it is checked.
 */
#include "starter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "common/log.h"
#include "platform/process.h"
#include "platform/window.h"
#include "testsupport/temp_dir.h"

namespace fs = std::filesystem;
using starter::Starter;
using starter::StarterConfig;

namespace {

// A missing file gives an empty string, so Events() can be polled before the core has written
// anything.
std::string ReadFile(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Only the sleeps count towards ms, not the time cond takes: 10000 allows 1000 checks 10 ms apart,
// and the last check below catches a change during the final sleep.
bool Eventually(const std::function<bool()>& cond, int ms = 10000) {
    for (int waited = 0; waited < ms; waited += 10) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

class StarterTest : public ::testing::Test {
protected:
    void SetUp() override {
        name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        tmp = std::make_unique<testsupport::TempDir>("starter_");
        dir = tmp->path();
        fs::create_directories(dir / "log");
        ::setenv("NOVIQ_INSTALL_DIR", dir.c_str(), 1);
        ::setenv("NOVIQ_REGISTRY", (dir / "registry.db").c_str(), 1);
        // A name of its own per test, so that parallel tests never see each other's core:
        // the folder's name is unique while the folder exists.
        core = "fc" + dir.filename().string().substr(std::string("starter_").size());
        LogConfig log = StarterLogConfig();
        log.folder = dir;
        LogInit(log);

        config.folder = dir;
        // A folder starter_ab12 gives the core name fcab12 and the image fcab12.exe. InstallCore
        // names its copy without the suffix, and the tests look processes up in both forms.
        config.coreImage = core + ".exe";
        config.checkDelayMs = 20;
        config.cycleRestMs = 20;
        config.stopWaitMs = 1500;
        // Both callbacks can run on the watch thread while the test reads their results, hence the
        // lock. They capture the fixture, so a test can still change registerOk after SetUp.
        config.registerHandler = [this](const std::string& service, const std::function<void(DWORD)>&) {
            std::lock_guard<std::mutex> g(statesLock);
            registeredAs = service;
            return registerOk;
        };
        config.reportState = [this](DWORD s) {
            std::lock_guard<std::mutex> g(statesLock);
            states.push_back(s);
        };
    }
    void TearDown() override {
        // The loop has to be over before the kill below, or it could start another core
        // afterwards.
        if (watch.joinable()) watch.join();
        for (auto pid : platform::FindProcessesByImage(core + ".exe")) platform::TerminateProcessById(pid, 1);
        tmp.reset();
    }

    void InstallCore(int exitDelayMs) {
        fs::copy_file(FAKE_CORE, dir / core);
        // The temporary stream closes at the end of the statement, so the delay is written out
        // before a core can start. Tests pass -1 for a core that does not end by itself.
        std::ofstream(dir / "exit_delay_ms") << exitDelayMs;
    }
    void Watch(Starter& s) {
        watch = std::thread([&s] { s.WatchServiceMain(); });
    }
    std::string Events() { return ReadFile(dir / "core_events.txt"); }
    std::string Log() { return ReadFile(LogCurrentFile()); }
    std::vector<DWORD> States() {
        std::lock_guard<std::mutex> g(statesLock);
        return states;
    }

    std::string name, core, registeredAs;
    std::unique_ptr<testsupport::TempDir> tmp;
    fs::path dir;
    StarterConfig config;
    bool registerOk = true;
    std::mutex statesLock;
    std::vector<DWORD> states;
    std::thread watch;
};

}  // namespace

TEST_F(StarterTest, StartsCoreAgainAfterItDiesAndStopsItThroughItsWindow) {
    InstallCore(50);
    Starter s(config);
    Watch(s);
    ASSERT_TRUE(Eventually([&] { return Count(Events(), "start") == 1; }));
    {
        std::lock_guard<std::mutex> g(statesLock);
        EXPECT_EQ(registeredAs, "noviq");
    }
    ASSERT_TRUE(Eventually([&] { return platform::CountProcessesByImage(core) == 1; }));

    for (auto pid : platform::FindProcessesByImage(core)) platform::TerminateProcessById(pid, 1);
    ASSERT_TRUE(Eventually([&] { return Count(Events(), "start") == 2; }));
    // The stop reaches the core through this window, and a second start line alone does not show
    // that the window is up.
    ASSERT_TRUE(Eventually([&] { return platform::WindowExists("HiddenWin_TQ_NQserver"); }));
    EXPECT_EQ(s.StartCount(), 2);

    s.ServiceControlHandler(1);
    watch.join();  // the watch loop ends with the stop
    // The stop line followed by exit is the sign of a core that ended itself; the next test shows
    // a stop line without exit.
    EXPECT_NE(Events().find("stop 1 0\nexit\n"), std::string::npos);  // ended by itself
    EXPECT_EQ(platform::CountProcessesByImage(core), 0);
    EXPECT_EQ(States(), (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_STOP_PENDING,
                                            SERVICE_STOPPED}));
    const std::string log = Log();
    EXPECT_NE(log.find(" noviq service is running ...\n"), std::string::npos);
    EXPECT_NE(log.find(" Start NOVIQ (1) OK.\n"), std::string::npos);
    EXPECT_NE(log.find(" Start NOVIQ (2) OK.\n"), std::string::npos);
    EXPECT_NE(log.find(" Post message to MainWin : 2024 - 1 - 0 \n"), std::string::npos);
    EXPECT_NE(log.find(" System handle request STOP(1).\n"), std::string::npos);
    EXPECT_NE(log.find(" NQService exited, Normally should NOT be here!\n"), std::string::npos);
    EXPECT_EQ(Count(Events(), "start"), 2);  // nothing started after the stop
}

TEST_F(StarterTest, ShutdownEndsACoreThatDoesNotEndByItself) {
    InstallCore(-1);
    // This core uses up the whole wait, so a short one keeps the test quick.
    config.stopWaitMs = 200;
    Starter s(config);
    Watch(s);
    ASSERT_TRUE(Eventually([&] { return platform::WindowExists("HiddenWin_TQ_NQserver"); }));
    s.ServiceControlHandler(5);
    EXPECT_NE(Events().find("stop 5 0\n"), std::string::npos);
    // There is no exit line, yet the process goes away: the starter ended it.
    EXPECT_EQ(Events().find("exit"), std::string::npos);
    EXPECT_TRUE(Eventually([&] { return platform::CountProcessesByImage(core) == 0; }));
    EXPECT_NE(Log().find(" System handle request SHUTDOWN(5).\n"), std::string::npos);
    EXPECT_EQ(s.State(), static_cast<DWORD>(SERVICE_STOPPED));
}

TEST_F(StarterTest, StopWaitsForACoreItDidNotStart) {
    // The core service was running before the starter came up: no start record.
    InstallCore(400);
    auto core_proc = platform::StartProcess(dir / core, {}, dir);
    ASSERT_TRUE(core_proc);
    ASSERT_TRUE(Eventually([&] { return platform::WindowExists("HiddenWin_TQ_NQserver"); }));
    Starter s(config);
    Watch(s);
    // In the sequence checked by the first test the second report is RUNNING, so the stop goes to
    // a service that is already up.
    ASSERT_TRUE(Eventually([&] { return States().size() >= 2; }));
    s.ServiceControlHandler(1);
    // STOPPED comes once the core service has ended by itself, within the wait.
    EXPECT_NE(Events().find("stop 1 0\nexit\n"), std::string::npos);
    // Its last threads may still be winding down.
    EXPECT_EQ(core_proc->Wait(5000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(s.State(), static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(s.StartCount(), 0);
}

TEST_F(StarterTest, MissingProgramIsRetriedEveryCycleAndStopStillCompletes) {
    config.checkDelayMs = 0;
    config.cycleRestMs = 0;
    Starter s(config);
    Watch(s);
    ASSERT_TRUE(Eventually([&] { return s.StartCount() >= 3; }));
    EXPECT_EQ(s.PostToCoreWindow(1), -1);  // no window: the stop goes on
    s.ServiceControlHandler(1);
    // Read after the handler has returned and compared once the loop has ended, so a late start
    // would show. Failed starts count too.
    const int after = s.StartCount();
    watch.join();
    EXPECT_EQ(s.StartCount(), after);  // no start once the stop has begun
    const std::string log = Log();
    EXPECT_NE(log.find(" Start NOVIQ Failed! CNT(1)\n"), std::string::npos);
    EXPECT_NE(log.find(" Start NOVIQ Failed! CNT(3)\n"), std::string::npos);
    EXPECT_EQ(log.find("Post message"), std::string::npos);
    EXPECT_EQ(s.State(), static_cast<DWORD>(SERVICE_STOPPED));
}

TEST_F(StarterTest, OtherControlsOnlyReport) {
    Starter s(config);
    s.ServiceControlHandler(4);
    s.ServiceControlHandler(10);
    EXPECT_EQ(States(), (std::vector<DWORD>{SERVICE_RUNNING, SERVICE_RUNNING, SERVICE_RUNNING}));
    const std::string log = Log();
    EXPECT_NE(log.find(" System handle request INTERROGATE(4).\n"), std::string::npos);
    EXPECT_NE(log.find(" System handle request: (10)\n"), std::string::npos);
}

TEST_F(StarterTest, FailedRegistrationEndsWithoutStarting) {
    // With a core installed, a missing event file means that no start took place, not that the
    // program was absent.
    InstallCore(0);
    registerOk = false;
    Starter s(config);
    s.WatchServiceMain();
    EXPECT_EQ(s.StartCount(), 0);
    EXPECT_NE(Log().find(" RegisterServiceCtrlHandler failed and EXIT!\n "), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "core_events.txt"));
}
