/*
 * The tracker loop is driven from a simulated viewer to its outputs, and the runtime service is
 * installed, started and restarted in a throwaway folder. In the loop tests, samples go from the
 * viewer through RunTrackerLoop either to a fake service over CoreLink or, in mode 1, out as
 * datagrams. Viewer and loop share one fake clock, so a minute of samples takes no minute of real
 * time. startViewer must come before run, which reads that clock, and tests that need the service
 * call connect in between. The last group uses real processes and therefore real waiting.
 */
#include "ettobii/varu.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "common/protocol.h"
#include "common/registry.h"
#include "ettobii/varu_log.h"
#include "fake_service.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/service.h"
#include "testsupport/temp_dir.h"
#include "tobii/tobii_standin.h"

namespace ettobii {
namespace {

namespace fs = std::filesystem;

// A temporary installation folder as working folder, with its own registry.
class InstallFolder : public ::testing::Test {
protected:
    void SetUp() override {
        tmp_ = std::make_unique<testsupport::TempDir>("varu_");
        dir_ = tmp_->path();
        fs::create_directories(dir_ / "config");
        fs::create_directories(dir_ / "log");
        oldCwd_ = fs::current_path();
        // The tests write config/varu.cfg and viewer.cfg by relative path, so the working folder
        // must be the temporary one before a test body starts.
        fs::current_path(dir_);
        setenv("NOVIQ_REGISTRY", (dir_ / "registry.db").c_str(), 1);
        setenv("NOVIQ_INSTALL_DIR", dir_.c_str(), 1);
        SetVaruLogSink([this](int, const std::string& line) {
            // The lock keeps an append from overlapping the copy that Lines() makes.
            std::lock_guard<std::mutex> lock(linesLock_);
            lines_ += line;
        });
    }
    // The order matters: the sink goes first because it refers to this fixture, the service is
    // stopped while its program's folder still exists, and the working folder is restored before
    // the temporary one is deleted.
    void TearDown() override {
        SetVaruLogSink(nullptr);
        tobii_standin::SetViewer(nullptr);
        platform::StopServiceByName(kTobiiRuntimeService, 2000);
        fs::current_path(oldCwd_);
        unsetenv("NOVIQ_INSTALL_DIR");
        tmp_.reset();
    }
    std::string Lines() {
        std::lock_guard<std::mutex> lock(linesLock_);
        return lines_;
    }

    std::unique_ptr<testsupport::TempDir> tmp_;
    fs::path dir_, oldCwd_;
    std::mutex linesLock_;
    std::string lines_;
};

// A run on a fixed clock: the viewer's samples come as the clock is slept on.
class TrackerRun : public InstallFolder {
protected:
    // The clock starts at 10,000,000 us, that is 10 s, and the same object goes to the viewer and,
    // through run(), to the tracker context.
    void startViewer(viewer::ViewerConfig config) {
        clock_ = std::make_shared<viewer::FakeClock>(10000000);
        tobii_standin::SetViewer(std::make_shared<viewer::ViewerSim>(config, clock_));
    }
    // The environment borrows link and this, so both must outlive the run. Sleeps return at once,
    // the wall clock stands still, and a runtime restart is only counted, so it cannot make a
    // missing tracker appear.
    VaruEnv env(CoreLink& link, int mode = 0) {
        VaruEnv e;
        e.link = &link;
        e.runMode = mode;
        e.sleep = [](unsigned) {};
        e.unixMicroseconds = [] { return int64_t{1766000000123456}; };
        e.restartRuntime = [this] { ++restarts_; };
        return e;
    }
    void run(CoreLink& link, int mode = 0, const std::string& port = "") {
        TrackerContext ctx;
        // Microseconds become seconds, so the starting 10,000,000 reads as 10.0. The lambda shares
        // ownership of the clock, which must already exist.
        ctx.clock = [c = clock_] { return static_cast<double>(c->NowUs()) / 1e6; };
        VaruEnv e = env(link, mode);
        e.portText = port;
        RunTrackerLoop(ctx, e);
        // Every test that goes through run() also checks that the loop has cleared both handles,
        // whichever way it ended.
        EXPECT_EQ(ctx.api, nullptr);
        EXPECT_EQ(ctx.device, nullptr);
    }
    void connect(CoreLink& link) {
        link.SetPorts({service_.Port()});
        link.SetSleep([](unsigned) {});
        // A failed assertion here leaves connect() only; the calling test carries on.
        ASSERT_EQ(link.StartCoreLink(), 0);
        link.InitCameraStatus();
    }
    // Codes come in order of arrival and cover what has arrived so far, so callers first wait for
    // the expected count.
    std::vector<int> statusCodes() {
        std::vector<int> codes;
        for (const auto& m : service_.Messages(NQS_MSG_EYETRACK_STATUS)) codes.push_back(m[NQS_KEY_ETSTATUS].asInt());
        return codes;
    }

    std::shared_ptr<viewer::FakeClock> clock_;
    FakeService service_;
    int restarts_ = 0;
};

TEST_F(TrackerRun, EyeDataFollowTheViewerUntilTheTrackerIsLost) {
    // Index 2 selects the section Stereo_Matrix_RT_2. All twelve of its keys are written because
    // reading stops at the first absent one; together they scale by 1000 without rotation or
    // shift.
    RegWriteDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ\\Platform", "DisplayIndex", 2);
    std::ofstream("config/varu.cfg") << "[KalmanFilterParameters]\nprocNoiseX=1\nprocNoiseDX=1\nprocNoiseY=1\n"
                                        "procNoiseDY=1\nprocNoiseZ=1\nprocNoiseDZ=1\n"
                                        "[Stereo_Matrix_RT_2]\nR00=1000\nR01=0\nR02=0\nR10=0\nR11=1000\nR12=0\n"
                                        "R20=0\nR21=0\nR22=1000\nT00=0\nT10=0\nT20=0\n";
    viewer::ViewerConfig c;
    c.rateHz = 100;
    // At 100 Hz a sample falls every 10,000 us, the tenth at 100,000. The extra half period keeps
    // the loss from coinciding with a sample.
    c.lostAfterUs = 105000;  // ten samples, then the connection fails
    startViewer(c);
    // A second simulator with the same settings supplies the expected positions without touching
    // the clock of the run.
    const viewer::ViewerSim reference(c, std::make_shared<viewer::FakeClock>(0));

    CoreLink link;
    connect(link);
    run(link);

    ASSERT_TRUE(service_.WaitForCount(NQS_MSG_EYETRACK_STATUS, 3));
    EXPECT_EQ(statusCodes(), (std::vector<int>{255, 0, 6}));
    const auto statuses = service_.Messages(NQS_MSG_EYETRACK_STATUS);
    EXPECT_EQ(statuses[0][NQS_KEY_STATUS_CHANGE_FLAG].asInt(), kCameraInitialising);
    EXPECT_EQ(statuses[1][NQS_KEY_STATUS_CHANGE_FLAG].asInt(), kCameraRunning);
    EXPECT_EQ(statuses[2][NQS_KEY_STATUS_CHANGE_FLAG].asInt(), kCameraError);

    ASSERT_TRUE(service_.WaitForCount(NQS_MSG_EYE_DATA, 10));
    const auto eyes = service_.Messages(NQS_MSG_EYE_DATA);
    // The wait above proves at least ten messages; this line rejects any surplus that has arrived.
    EXPECT_EQ(eyes.size(), 10u);
    // The first sample goes through the filters unchanged: the viewer's eyes times 1000.
    const viewer::ViewerSample first = reference.SampleAt(1);
    // The tolerance of 0.01 applies after scaling, so it is 0.00001 in the viewer's own units.
    EXPECT_NEAR(eyes[0][NQS_KEY_LX].asDouble(), 1000.0 * first.left[0], 1e-2);
    EXPECT_NEAR(eyes[0][NQS_KEY_RX].asDouble(), 1000.0 * first.right[0], 1e-2);
    EXPECT_NEAR(eyes[0][NQS_KEY_LZ].asDouble(), 1000.0 * first.left[2], 1e-2);
    EXPECT_EQ(eyes[0][NQS_KEY_FACENUM].asInt(), 1);
    // Later samples follow the head as it moves right.
    EXPECT_GT(eyes[9][NQS_KEY_LX].asDouble(), eyes[0][NQS_KEY_LX].asDouble());
    EXPECT_EQ(restarts_, 0);
}

TEST_F(TrackerRun, WithoutDisplayIndexTheFileIsNotReadAndNoFaceIsReported) {
    // A section for index 0 exists on purpose: it would be picked up if 0 were treated as an
    // ordinary display number.
    std::ofstream("config/varu.cfg") << "[Stereo_Matrix_RT_0]\nR00=1000\n";
    viewer::ViewerConfig c;
    c.rateHz = 100;
    // Samples fall at 10 and 20 ms, so two are sent before the loss.
    c.lostAfterUs = 25000;
    startViewer(c);
    CoreLink link;
    connect(link);
    run(link);
    ASSERT_TRUE(service_.WaitForCount(NQS_MSG_EYE_DATA, 2));
    for (const auto& m : service_.Messages(NQS_MSG_EYE_DATA)) {
        EXPECT_EQ(m[NQS_KEY_FACENUM].asInt(), 0);
        EXPECT_EQ(m[NQS_KEY_LX].asDouble(), 0.0);
        EXPECT_EQ(m[NQS_KEY_RZ].asDouble(), 0.0);
    }
    EXPECT_EQ(Lines().find("Can't find varu.cfg"), std::string::npos);
}

TEST_F(TrackerRun, ATrackerFoundAtTheFifthAttemptNeedsNoRestart) {
    viewer::ViewerConfig c;
    c.appearAtEnumeration = 5;
    // The connection fails at time zero, which ends the run at once; the running status must still
    // be reported before the error.
    c.lostAfterUs = 0;
    startViewer(c);
    CoreLink link;
    connect(link);
    run(link);
    EXPECT_EQ(restarts_, 0);
    EXPECT_EQ(tobii_standin::EnumerationCalls(), 5);
    ASSERT_TRUE(service_.WaitForCount(NQS_MSG_EYETRACK_STATUS, 3));
    EXPECT_EQ(statusCodes(), (std::vector<int>{255, 0, 6}));
}

TEST_F(TrackerRun, AMissingTrackerGetsOneRuntimeRestartAndOneMoreEnumeration) {
    viewer::ViewerConfig c;
    c.present = false;
    startViewer(c);
    CoreLink link;
    connect(link);
    run(link);
    EXPECT_EQ(restarts_, 1);
    // Five attempts come before the restart and one after it. The tracker stays absent, so the
    // status goes from 255 straight to 2 and never to 0.
    EXPECT_EQ(tobii_standin::EnumerationCalls(), 6);
    ASSERT_TRUE(service_.WaitForCount(NQS_MSG_EYETRACK_STATUS, 2));
    EXPECT_EQ(statusCodes(), (std::vector<int>{255, 2}));
    EXPECT_NE(Lines().find("Failed to enumerate local device again!"), std::string::npos);
}

TEST_F(TrackerRun, DeviceUrlsOfTooManyCharactersAreIgnored) {
    TrackerContext ctx;
    // 256 characters is one too many and leaves the field empty, while 255 is still accepted
    // whole.
    OnDeviceUrl(std::string(256, 'u').c_str(), &ctx);
    EXPECT_STREQ(ctx.deviceUrl, "");
    const std::string longest(255, 'v');
    OnDeviceUrl(longest.c_str(), &ctx);
    OnDeviceUrl("tobii-prp://second", &ctx);  // the first acceptable one stays
    EXPECT_EQ(std::string(ctx.deviceUrl), longest);

    viewer::ViewerConfig c;
    // The tracker is present, but its address is too long to be kept, so the run ends just as if
    // none had been found.
    c.url = std::string(300, 'x');
    startViewer(c);
    CoreLink link;
    connect(link);
    run(link);
    EXPECT_EQ(restarts_, 1);
    ASSERT_TRUE(service_.WaitForCount(NQS_MSG_EYETRACK_STATUS, 2));
    EXPECT_EQ(statusCodes(), (std::vector<int>{255, 2}));
}

TEST_F(TrackerRun, ALostServiceEndsTheRunAfterThreeFailedSends) {
    viewer::ViewerConfig c;
    c.rateHz = 100;
    startViewer(c);  // never lost: only the failed sends end the run
    CoreLink link;
    connect(link);
    // The connection is dropped before the loop starts, so the loop has to notice the loss from
    // its own sends.
    service_.DropClient();
    run(link);
    EXPECT_GE(link.SendFailures(), 3);
    EXPECT_NE(Lines().find("TCP connection error, return.\n"), std::string::npos);
}

TEST_F(TrackerRun, SceneDataModeSendsDatagramsAndNothingToTheService) {
    boost::asio::io_context io;
    // Port 0 lets the system choose a free port. The socket is bound before the run, so datagrams
    // queue in it until they are read below.
    boost::asio::ip::udp::socket receiver(
        io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    viewer::ViewerConfig c;
    c.rateHz = 100;
    c.lostAfterUs = 35000;
    startViewer(c);
    CoreLink link(1);
    run(link, 1, std::to_string(receiver.local_endpoint().port()));
    std::array<char, 2048> buffer{};
    int datagrams = 0;
    // receive() would block on an empty socket; checking available() first ends the loop once the
    // queue is drained.
    while (receiver.available() > 0) {
        const size_t n = receiver.receive(boost::asio::buffer(buffer));
        const std::string d(buffer.data(), n);
        EXPECT_EQ(d.rfind("<!DOCTYPE Message><SceneData><User><EyeData><Quality>1</Quality><PositionLeft>", 0), 0u);
        // The fixed clock gives 1766000000.123456 s since 1970. Adding the 11644473600 s between
        // 1601 and 1970 gives 13410473600.123456 s, which in steps of 10 us, cut to a whole
        // number, is the text expected here.
        EXPECT_NE(d.find("<TimestampSend>1341047360012345</TimestampSend>"), std::string::npos);
        ++datagrams;
    }
    EXPECT_EQ(datagrams, 3);
    EXPECT_EQ(service_.Connections(), 0);
}

// Lines of the log sink that hold `text`.
std::vector<std::string> linesWith(const std::string& all, const std::string& text) {
    std::vector<std::string> found;
    std::istringstream in(all);
    for (std::string line; std::getline(in, line);)
        if (line.find(text) != std::string::npos) found.push_back(line);
    return found;
}

TEST_F(TrackerRun, SamplesWithPositionsBeyondTheFloatRangeAreNotSent) {
    RegWriteDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ\\Platform", "DisplayIndex", 2);
    // 1e308 is still a finite double, so the loader keeps it instead of reading it as zero; the
    // excess appears only once a position is multiplied by it.
    std::ofstream("config/varu.cfg") << "[KalmanFilterParameters]\nprocNoiseX=1\nprocNoiseDX=1\nprocNoiseY=1\n"
                                        "procNoiseDY=1\nprocNoiseZ=1\nprocNoiseDZ=1\n"
                                        "[Stereo_Matrix_RT_2]\nR00=1e308\nR01=0\nR02=0\nR10=0\nR11=1000\nR12=0\n"
                                        "R20=0\nR21=0\nR22=1000\nT00=0\nT10=0\nT20=0\n";
    viewer::ViewerConfig c;
    c.rateHz = 50;
    c.lostAfterUs = 65000000;  // 65 s of samples on the test's clock
    startViewer(c);
    CoreLink link;
    connect(link);
    run(link);
    // The final status follows the samples on the same connection, so once it is here, any eye
    // data sent earlier would have arrived too, and the check for none means something.
    ASSERT_TRUE(service_.WaitForCount(NQS_MSG_EYETRACK_STATUS, 3));
    EXPECT_EQ(statusCodes(), (std::vector<int>{255, 0, 6}));
    EXPECT_TRUE(service_.Messages(NQS_MSG_EYE_DATA).empty());
    // The first sample at once, then one line a minute with the count since.
    const auto lines = linesWith(Lines(), "Eye positions are not finite");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(", 1 sample(s) not sent."), std::string::npos);
    long second = 0;
    ASSERT_EQ(std::sscanf(lines[1].c_str(), "Eye positions are not finite, %ld", &second), 1);
    // 50 samples a second for 60 s make 3000. The samples of the last 5 s get no line because
    // their minute is not full.
    EXPECT_NEAR(second, 60 * 50, 1);
}

TEST_F(TrackerRun, SceneDataSendFailuresAreLoggedOnceAMinuteWithTheirCount) {
    viewer::ViewerConfig c;
    c.rateHz = 50;
    // 125 s hold the first failure and two full minutes, hence three lines; the first gives a
    // reason, the later ones a count.
    c.lostAfterUs = 125000000;
    startViewer(c);
    CoreLink link(1);
    run(link, 1, "abc");  // no number: port 0, where every send fails
    const auto lines = linesWith(Lines(), "Scene data send failed");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].find("Scene data send failed: "), 0u);
    for (size_t i = 1; i < lines.size(); ++i) {
        long count = 0;
        ASSERT_EQ(std::sscanf(lines[i].c_str(), "Scene data send failed %ld times", &count), 1) << lines[i];
        EXPECT_NEAR(count, 60 * 50, 1);
    }
}

TEST_F(TrackerRun, SceneDataModeWithABadPortEndsTheRun) {
    viewer::ViewerConfig c;
    startViewer(c);
    CoreLink link(1);
    // Unlike the text "abc", which becomes port 0 and lets the loop run, a negative number fails
    // when the sender is set up. The viewer has no loss configured here, and the link records the
    // error without being connected.
    run(link, 1, "-1");
    EXPECT_NE(Lines().find("Scene data sender failed"), std::string::npos);
    EXPECT_EQ(link.CurrentStatus().status, kCameraError);
}

// A file that cannot be opened gives an empty string, not an error.
std::string readFile(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The runtime service through the platform's service manager and the stand-in program.
class RuntimeService : public InstallFolder {
protected:
    void installProgram() {
        fs::create_directories(dir_ / "tbdrv");
        fs::copy_file(fs::path(NOVIQ_BIN_DIR) / "platform_runtime_IS5LARGEPell_service",
                      dir_ / "tbdrv" / "platform_runtime_IS5LARGEPell_service");
    }
    // Waits are cut to a tenth but not removed, because a real process needs time to start and
    // stop: 1000 ms becomes 100 ms.
    std::function<void(unsigned)> sleep_ = [](unsigned ms) { platform::SleepMs(ms / 10); };
};

TEST_F(RuntimeService, NoServiceAndNoInstallerFailsAfterTheRetries) {
    // Nothing has been copied into tbdrv, so there is nothing to install; the empty sleep lets the
    // retries run out at once.
    EXPECT_FALSE(EnsureTobiiService([](unsigned) {}));
    EXPECT_NE(Lines().find("VARU check_ettbservice retries = 1\n"), std::string::npos);
}

TEST_F(RuntimeService, TheInstallerInstallsAndStartsTheService) {
    installProgram();
    // No service entry is written beforehand, so success depends on the program in tbdrv being run
    // as the installer.
    EXPECT_TRUE(EnsureTobiiService(sleep_));
    DWORD state = 0;
    ASSERT_EQ(platform::QueryServiceState(kTobiiRuntimeService, &state), ERROR_SUCCESS);
    EXPECT_EQ(state, SERVICE_RUNNING);
}

TEST_F(RuntimeService, AStoppedServiceIsStartedAndARestartRunsItAgain) {
    installProgram();
    fs::create_directories(dir_ / "run" / "services");
    // An entry holding the program's path is enough for the service manager to know the service,
    // which then counts as stopped until it is started.
    std::ofstream(dir_ / "run" / "services" / (std::string(kTobiiRuntimeService) + ".svc"))
        << (dir_ / "tbdrv" / "platform_runtime_IS5LARGEPell_service").string() << "\n";
    DWORD state = 0;
    ASSERT_EQ(platform::QueryServiceState(kTobiiRuntimeService, &state), ERROR_SUCCESS);
    EXPECT_EQ(state, SERVICE_STOPPED);
    EXPECT_TRUE(CheckTobiiService(sleep_));
    ASSERT_EQ(platform::QueryServiceState(kTobiiRuntimeService, &state), ERROR_SUCCESS);
    EXPECT_EQ(state, SERVICE_RUNNING);
    const fs::path pidFile = dir_ / "run" / "services" / (std::string(kTobiiRuntimeService) + ".pid");
    // The state is running both before and after the restart, so only a changed process id shows
    // that a new process took over.
    const std::string before = readFile(pidFile);
    RestartTobiiService(sleep_);
    ASSERT_EQ(platform::QueryServiceState(kTobiiRuntimeService, &state), ERROR_SUCCESS);
    EXPECT_EQ(state, SERVICE_RUNNING);
    const std::string after = readFile(pidFile);
    // Without this check, a pid file missing before the restart would also count as different.
    EXPECT_FALSE(before.empty());
    EXPECT_NE(after, before);
}

// The real program in an installation folder, in scene-data mode.
TEST_F(RuntimeService, ProgramRunsOnceAndSendsSceneData) {
    installProgram();
    fs::copy_file(fs::path(NOVIQ_BIN_DIR) / "NOVIQVaru", dir_ / "NOVIQVaru");
    // Five seconds at 50 Hz keep the first instance busy while the second one starts, and then end
    // it without outside help.
    std::ofstream("viewer.cfg") << "rate_hz=50\nlost_after_ms=5000\n";
    // Child processes inherit the environment, so this must be set before the first start.
    setenv("NOVIQ_TOBII_VIEWER", (dir_ / "viewer.cfg").c_str(), 1);
    boost::asio::io_context io;
    boost::asio::ip::udp::socket receiver(
        io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    const std::string port = std::to_string(receiver.local_endpoint().port());

    auto first = platform::StartProcess(dir_ / "NOVIQVaru", {port}, dir_);
    ASSERT_TRUE(first);
    std::array<char, 2048> buffer{};
    // A received datagram also proves that the first instance is in its loop before the second is
    // launched; otherwise the two could race.
    const size_t n = receiver.receive(boost::asio::buffer(buffer));  // blocks until the run sends
    EXPECT_EQ(std::string(buffer.data(), n).rfind("<!DOCTYPE Message><SceneData>", 0), 0u);

    auto second = platform::StartProcess(dir_ / "NOVIQVaru", {port}, dir_);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->Wait(10000), WAIT_OBJECT_0);
    // Finding another instance running is a normal exit with code 0, so the log text below is what
    // tells the two outcomes apart.
    EXPECT_EQ(second->ExitCode(), 0u);
    EXPECT_EQ(first->Wait(30000), WAIT_OBJECT_0);
    EXPECT_EQ(first->ExitCode(), 0u);
    unsetenv("NOVIQ_TOBII_VIEWER");

    std::string log;
    // Both processes have ended, so their logs are complete. The folder is listed in no fixed
    // order, so the texts are joined and searched without regard to sequence.
    for (const auto& e : fs::directory_iterator(dir_ / "log")) {
        EXPECT_EQ(e.path().filename().string().rfind("NQEyeTrackLog_", 0), 0u);
        log += readFile(e.path());
    }
    EXPECT_NE(log.find("varu has been running, return 0.\n"), std::string::npos);
    EXPECT_NE(log.find("Varu running mode 1 @ " + port + ".\n"), std::string::npos);
    EXPECT_NE(log.find("Varu device normal running.\n"), std::string::npos);
    EXPECT_NE(log.find("VARU exit eyetrack loop ...\n"), std::string::npos);
}

}  // namespace
}  // namespace ettobii
