// The real NOVIQStarter in a temporary installation folder, with a stand-in
// core service under the name NOVIQService: started in the foreground, the
// service manager's controls arrive as signals.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "platform/service_control.h"
#include "testsupport/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// A file that does not exist yet reads as an empty string, which lets the test poll for the core's
// events before the core has started.
std::string ReadFile(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Checks every 20 ms and once more after the last sleep. Only the sleeps count towards ms, so a
// slow condition stretches the real time.
bool Eventually(const std::function<bool()>& cond, int ms) {
    for (int waited = 0; waited < ms; waited += 20) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

}  // namespace

TEST(StarterProgramTest, ControlsStopTheCoreThroughItsWindow) {
    struct Case {
        DWORD control;
        const char* stopLine;
        const char* logLine;
    };
    // In "stop 1 0" the first number is the control code and the second the starter's post
    // counter, which is 0 because each case runs a new starter process.
    for (const Case& c : {Case{platform::kServiceControlStop, "stop 1 0\nexit\n", "System handle request STOP(1).\n"},
                          Case{platform::kServiceControlShutdown, "stop 5 0\nexit\n",
                               "System handle request SHUTDOWN(5).\n"}}) {
        SCOPED_TRACE(c.control);
        const testsupport::TempDir tmp("starter_program_");
        const fs::path dir = tmp.path();
        fs::create_directories(dir / "log");
        fs::copy_file(fs::path(NOVIQ_BIN_DIR) / "NOVIQStarter", dir / "NOVIQStarter");
        fs::copy_file(FAKE_CORE, dir / "NOVIQService");
        ::setenv("NOVIQ_REGISTRY", (dir / "registry.db").c_str(), 1);
        ::unsetenv("NOVIQ_INSTALL_DIR");

        auto starter = platform::StartProcess(dir / "NOVIQStarter", {}, dir);
        ASSERT_TRUE(starter);
        // Whatever fails, nothing of this test outlives it.
        struct Cleanup {
            platform::ChildProcess* starter;
            fs::path dir;
            // Runs on a failed ASSERT too. The starter goes first, since it would otherwise start
            // a new core after the old one was ended. Comparing folders spares cores of other
            // installations.
            ~Cleanup() {
                if (starter->IsRunning()) starter->Terminate(1);
                for (auto pid : platform::FindProcessesByImage("NOVIQService.exe")) {
                    if (platform::ProcessProgramPath(pid).parent_path() == dir) platform::TerminateProcessById(pid, 1);
                }
                fs::remove_all(dir);
            }
        } cleanup{starter.get(), fs::canonical(dir)};
        // The starter rests 2500 ms before its first presence check, so the limit has to be well
        // above that.
        ASSERT_TRUE(Eventually([&] { return ReadFile(dir / "core_events.txt").find("start") == 0; }, 10000));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // its window is up

        ASSERT_TRUE(platform::SendServiceControl(starter->Id(), c.control));
        ASSERT_EQ(starter->Wait(10000), WAIT_OBJECT_0);
        EXPECT_EQ(starter->ExitCode(), 0u);
        // The "exit" line is written by the core itself, so finding it proves that the core left
        // on the window message and was not terminated.
        EXPECT_NE(ReadFile(dir / "core_events.txt").find(c.stopLine), std::string::npos);
        for (auto pid : platform::FindProcessesByImage("NOVIQService.exe")) {
            // Compares with the canonical folder, as a temporary path may contain symbolic links.
            EXPECT_NE(platform::ProcessProgramPath(pid).parent_path(), cleanup.dir);
        }

        std::string log;
        // Joins all files in the folder, so the test need not know the log's file name. Each
        // search below stands alone and does not depend on their order.
        for (const auto& entry : fs::directory_iterator(dir / "log")) log += ReadFile(entry.path());
        EXPECT_NE(log.find(" NOVIQ Daemon v1.2.0.4 is starting ...\n"), std::string::npos);
        EXPECT_NE(log.find(" Start NOVIQ (1) OK.\n"), std::string::npos);
        EXPECT_NE(log.find(c.logLine), std::string::npos);
        EXPECT_NE(log.find("NQService dispatch done.\n"), std::string::npos);
        // The closing banner comes from LogClose, so it shows that main ran to its end.
        EXPECT_NE(log.find(std::string(54, '<') + "\n\n"), std::string::npos);
    }
}
