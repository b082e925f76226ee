/*
 * Runs the eyetrack program from start to exit. Start-up opens the log, claims the single
 * instance, connects the core link in mode 0, makes sure the runtime service is up and enters the
 * tracker loop. The loop opens the Stream Engine device, pumps its callbacks and sends the
 * finished eye positions through the core link or, in mode 1, as UDP scene data. Sleeping, send
 * time and the service restart go through the environment object, while the context holds the API
 * and device handles that have to be released when the run ends.
 */
#include "ettobii/varu.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "common/log.h"
#include "common/registry.h"
#include "ettobii/scene_data.h"
#include "ettobii/varu_config.h"
#include "ettobii/varu_log.h"
#include "platform/clock.h"
#include "platform/instance.h"
#include "platform/process.h"
#include "platform/service.h"

namespace ettobii {

namespace {

constexpr unsigned kStateWaitHintMs = 100;

enum class WaitResult { kReached, kQueryFailed, kTimedOut };

// Polls the runtime service until it reports `wanted`. A failed query ends the
// wait as the service manager's own wait does; only the time limit is a failure.
WaitResult waitForServiceState(DWORD wanted, const std::function<void(unsigned)>& sleep) {
    for (unsigned waited = 0;; waited += kStateWaitHintMs) {
        DWORD state = 0;
        if (platform::QueryServiceState(kTobiiRuntimeService, &state) != ERROR_SUCCESS) return WaitResult::kQueryFailed;
        // The state is compared before the time limit, so a state reached during the last sleep
        // still counts. Only the sleeps are counted, in steps of 100 ms.
        if (state == wanted) return WaitResult::kReached;
        if (waited >= kServiceStateWaitMs) return WaitResult::kTimedOut;
        sleep(kStateWaitHintMs);
    }
}

}  // namespace

VaruEnv DefaultVaruEnv(CoreLink* link, int runMode, const std::string& portText) {
    VaruEnv env;
    env.link = link;
    env.runMode = runMode;
    env.portText = portText;
    env.sleep = [](unsigned ms) { platform::SleepMs(ms); };
    env.unixMicroseconds = UnixMicrosecondsNow;
    // The lambda keeps its own copy of sleep, so it still works after env is copied or moved. link
    // is not owned and must outlive env.
    env.restartRuntime = [sleep = env.sleep] { RestartTobiiService(sleep); };
    return env;
}

// False means the service is missing, would not start or did not report running in time. States
// other than stopped, a start in progress among them, count as present, and so does a query that
// fails for another reason.
bool CheckTobiiService(const std::function<void(unsigned)>& sleep) {
    DWORD state = 0;
    const DWORD status = platform::QueryServiceState(kTobiiRuntimeService, &state);
    if (status == ERROR_SERVICE_DOES_NOT_EXIST) {
        VaruLog(0, "ChkTobiSvc:open varu service failed!\n");
        return false;
    }
    VaruLog(1, "Open varu service success!\n");
    if (status != ERROR_SUCCESS) {
        VaruLog(0, "QueryServiceStatusEx failed (%d)\n", static_cast<int>(status));
        return true;
    }
    if (state != SERVICE_STOPPED) return true;
    const DWORD started = platform::StartServiceByName(kTobiiRuntimeService);
    if (started != ERROR_SUCCESS && started != ERROR_SERVICE_ALREADY_RUNNING) {
        VaruLog(0, "start service failed!\n");
        return false;
    }
    if (waitForServiceState(SERVICE_RUNNING, sleep) == WaitResult::kTimedOut) {
        VaruLog(0, "ChkTobiSvc:service did not report running in %u ms!\n", kServiceStateWaitMs);
        return false;
    }
    return true;
}

// Gives no result: a failed step ends the restart, and the caller finds out when it opens the API
// again. A service that is not running skips the stop and is just started.
void RestartTobiiService(const std::function<void(unsigned)>& sleep) {
    DWORD state = 0;
    if (platform::QueryServiceState(kTobiiRuntimeService, &state) != ERROR_SUCCESS) return;
    if (state == SERVICE_RUNNING) {
        const DWORD stopped = platform::StopServiceByName(kTobiiRuntimeService, kServiceStateWaitMs);
        if (stopped != ERROR_SUCCESS && stopped != ERROR_SERVICE_NOT_ACTIVE) return;
        if (waitForServiceState(SERVICE_STOPPED, sleep) == WaitResult::kTimedOut) {
            VaruLog(0, "VARu runtime service did not stop in %u ms.\n", kServiceStateWaitMs);
            return;
        }
    }
    const DWORD started = platform::StartServiceByName(kTobiiRuntimeService);
    if (started != ERROR_SUCCESS && started != ERROR_SERVICE_ALREADY_RUNNING) return;
    if (waitForServiceState(SERVICE_RUNNING, sleep) == WaitResult::kTimedOut)
        VaruLog(0, "VARu runtime service did not start in %u ms.\n", kServiceStateWaitMs);
}

bool EnsureTobiiService(const std::function<void(unsigned)>& sleep) {
    if (CheckTobiiService(sleep)) return true;
    const std::filesystem::path installer =
        std::filesystem::current_path() / "tbdrv" / "platform_runtime_IS5LARGEPell_service.exe";
    auto child = platform::StartProcessElevated(installer, {"installstart"}, std::filesystem::current_path());
    // The installer starts the service itself: let it finish before the service is checked again.
    if (child) child->Wait(kServiceStateWaitMs);
    sleep(500);
    VaruLog(1, "Reinstall varu service!\n");
    sleep(200);
    if (CheckTobiiService(sleep)) return true;
    // Up to 19 more checks, 500 ms apart, make 21 with the two above; a check may itself wait for
    // the service to start.
    for (int left = 19; left >= 1; --left) {
        sleep(500);
        VaruLog(2, "VARU check_ettbservice retries = %d\n", left);
        if (CheckTobiiService(sleep)) return true;
    }
    return false;
}

uint32_t ReadNoviqDword(const char* keyPath, const char* name) {
    DWORD value = 0;
    // An absent or unreadable value gives 0, and with DisplayIndex 0 LoadVaruConfig loads nothing.
    if (RegReadDword(HKEY_LOCAL_MACHINE, keyPath, name, &value) != ERROR_SUCCESS) return 0;
    return value;
}

void OnDeviceUrl(const char* url, void* context) {
    auto& ctx = *static_cast<TrackerContext*>(context);
    // Enumeration calls this once per device; the first URL that fits is kept.
    if (url == nullptr || ctx.deviceUrl[0] != '\0') return;
    const size_t length = std::strlen(url);
    // An overlong URL is skipped rather than cut, which leaves room for a later device. Equal
    // length is refused too, because the terminator needs a byte.
    if (length >= sizeof ctx.deviceUrl) return;
    std::memcpy(ctx.deviceUrl, url, length + 1);
}

void LoadRunSettings(TrackerContext& ctx) {
    ctx.displayIndex = static_cast<int>(ReadNoviqDword("SOFTWARE\\NOVIQ\\Platform", "DisplayIndex"));
    ctx.matrixOption = static_cast<int>(ReadNoviqDword("SOFTWARE\\NOVIQ\\Eyetrack", "MatrixOption"));
    LoadVaruConfig(ctx);
}

namespace {

// Takes things down in reverse order of creation: subscription, device, API. The pointers are
// cleared, so a second call does nothing, and after a partial start only what exists is released.
void endRun(TrackerContext& ctx) {
    if (ctx.device != nullptr) {
        tobii_user_position_guide_unsubscribe(ctx.device);
        tobii_device_destroy(ctx.device);
        ctx.device = nullptr;
    }
    if (ctx.api != nullptr) {
        tobii_api_destroy(ctx.api);
        ctx.api = nullptr;
    }
}

void fail(TrackerContext& ctx, VaruEnv& env, int code) {
    env.link->SetCameraStatus(kCameraError);
    env.link->ReportTrackerStatus(code);
    env.sleep(500);
    endRun(ctx);
}

bool enumerate(TrackerContext& ctx, tobii_error_t& err) {
    err = tobii_enumerate_local_device_urls(ctx.api, OnDeviceUrl, &ctx);
    // Success without a device also counts as not found, so err may hold no error when the search
    // fails.
    return err == TOBII_ERROR_NO_ERROR && ctx.deviceUrl[0] != '\0';
}

}  // namespace

void RunTrackerLoop(TrackerContext& ctx, VaruEnv& env) {
    CoreLink& link = *env.link;
    ctx.euler = EulerParams{};
    ctx.eulerBackup = EulerParams{};
    ctx.kalman.measNoiseScaleX = ctx.kalman.measNoiseScaleY = ctx.kalman.measNoiseScaleZ = 1.0;
    LoadRunSettings(ctx);
    PipelineState st;
    // Must follow LoadRunSettings: the filters copy the noise values and do not see later changes.
    CreateAxisFilters(ctx, st);

    link.SetCameraStatus(kCameraInitialising);
    link.ReportTrackerStatus(255);

    tobii_error_t err = tobii_api_create(&ctx.api, nullptr, nullptr);
    if (err != TOBII_ERROR_NO_ERROR) {
        ctx.api = nullptr;
        link.SetCameraStatus(kCameraError);
        link.ReportTrackerStatus(3);
        VaruLog(1, "Failed to initialize the APIs. ERR: %s. %d\n", tobii_error_message(err), err);
        env.sleep(500);
        return;
    }

    bool found = false;
    for (int attempt = 1; attempt <= 5 && !found; ++attempt) {
        // Each try waits 500 ms first, so the search gives up after about 2.5 s.
        env.sleep(500);
        found = enumerate(ctx, err);
        if (attempt < 5) VaruLog(2, "ETb enumerate_local_device_urls %d.\n", 5 - attempt);
    }
    if (!found) {
        VaruLog(0, "Failed to enumerate local device, error: %s. %d\n", tobii_error_message(err), err);
        // The API handle is destroyed before the service restart and a new one is created after
        // it; enumeration is then tried just once more. Code 3 reports a failed API, 2 a missing
        // device.
        tobii_api_destroy(ctx.api);
        ctx.api = nullptr;
        VaruLog(0, "VARu restart service.\n");
        env.restartRuntime();
        env.sleep(1000);
        int code = 0;
        err = tobii_api_create(&ctx.api, nullptr, nullptr);
        if (err != TOBII_ERROR_NO_ERROR) {
            ctx.api = nullptr;
            VaruLog(0, "Failed to initialize the Tobii Stream Engine API.error: %s.%d\n", tobii_error_message(err), err);
            code = 3;
        } else if (!enumerate(ctx, err)) {
            VaruLog(0, "Failed to enumerate local device again! ERR%d=%s.\n", err, tobii_error_message(err));
            code = 2;
        }
        if (code != 0) {
            fail(ctx, env, code);
            return;
        }
    }

    err = tobii_device_create(ctx.api, ctx.deviceUrl, TOBII_FIELD_OF_USE_INTERACTIVE, &ctx.device);
    if (err != TOBII_ERROR_NO_ERROR) {
        ctx.device = nullptr;
        link.SetCameraStatus(kCameraError);
        link.ReportTrackerStatus(4);
        VaruLog(1, "Failed to create the device with the url. ERR:%d,%s\n", err, tobii_error_message(err));
        env.sleep(500);
        endRun(ctx);
        return;
    }

    // Before subscribing, because the callback already uses the transform.
    BuildDisplayTransform(ctx);

    err = tobii_user_position_guide_subscribe(ctx.device, OnUserPosition, &ctx);
    if (err != TOBII_ERROR_NO_ERROR) {
        // Destroyed and cleared here so that endRun does not unsubscribe something that was never
        // subscribed.
        tobii_device_destroy(ctx.device);
        ctx.device = nullptr;
        link.SetCameraStatus(kCameraError);
        link.ReportTrackerStatus(5);
        VaruLog(1, "Failed to subscribe the device.ERR:%d,%s.\n", err, tobii_error_message(err));
        env.sleep(500);
        endRun(ctx);
        return;
    }

    link.SetCameraStatus(kCameraRunning);
    link.ReportTrackerStatus(0);
    std::unique_ptr<SceneDataSender> sender;
    if (env.runMode == 1) {
        const int port = std::atoi(env.portText.c_str());
        VaruLog(2, "UDP port:%d\n", port);
        try {
            sender = CreateSceneDataSender(port);
        } catch (const std::exception& e) {
            // Without a receiver endpoint the run ends as a tracker failure does.
            VaruLog(0, "Scene data sender failed: %s\n", e.what());
            link.SetCameraStatus(kCameraError);
            endRun(ctx);
            return;
        }
    }

    VaruLog(1, "Varu device normal running.\n");
    MinuteLog nonFiniteLog, sceneFailLog;

    for (;;) {
        // Sleeps until data arrives or the library's time-out passes. The next call runs
        // OnUserPosition on this same thread; after a time-out there is usually no new sample and
        // the loop starts over.
        tobii_wait_for_callbacks(1, &ctx.device);
        err = tobii_device_process_callbacks(ctx.device);
        bool end = false;
        // Only a lost connection ends the run here; with other errors the loop goes on with
        // whatever sample is there.
        if (err == TOBII_ERROR_CONNECTION_FAILED) {
            link.SetCameraStatus(kCameraError);
            link.ReportTrackerStatus(6);
            VaruLog(1, "Connect Error.ERR:%d,%s.\n", err, tobii_error_message(err));
            env.sleep(500);
            end = true;
        }
        bool taken = false;
        Point3 left, right;
        double sampleTime = 0;
        {
            std::lock_guard<std::mutex> lock(ctx.sampleMutex);
            // Copied and cleared under one lock. If several callbacks ran in one pass, only the
            // newest state goes on.
            taken = ctx.newSample;
            left = ctx.left;
            right = ctx.right;
            sampleTime = ctx.sampleTime;
            ctx.newSample = false;
        }
        if (end) break;
        if (!taken) continue;
        RunPipelineStep(ctx, st, left, right, sampleTime);
        // Extreme configuration values can overflow the transform or the
        // filters; such a sample would reach the service as null positions.
        if (!EyesFinite(st)) {
            long count = 0;
            // Note decides when to log, so a run of bad samples does not fill the log.
            if (nonFiniteLog.Note(ctx.clock(), &count))
                VaruLog(0, "Eye positions are not finite, %ld sample(s) not sent.\n", count);
            continue;
        }
        if (env.runMode == 0) {
            link.SendEyeData(MakeEyeRecord(ctx, st));
            // Three or more failures reported by the link end the run; failed UDP sends below are
            // only logged.
            if (link.SendFailures() >= 3) {
                VaruLog(0, "TCP connection error, return.\n");
                break;
            }
        } else {
            std::string error;
            long count = 0;
            if (!SendSceneSample(*sender, st.LX, st.LY, st.LZ, st.RX, st.RY, st.RZ, env.unixMicroseconds(), &error) &&
                sceneFailLog.Note(ctx.clock(), &count)) {
                if (count == 1)
                    VaruLog(0, "Scene data send failed: %s\n", error.c_str());
                else
                    VaruLog(0, "Scene data send failed %ld times in the last minute: %s\n", count, error.c_str());
            }
        }
    }
    endRun(ctx);
}

int VaruMain(int argc, char** argv) {
    // The first argument selects mode 1 and is taken as the UDP port; without one the core link is
    // used.
    const int runMode = argc < 2 ? 0 : 1;
    const std::string portText = runMode == 1 ? argv[1] : "";

    LogConfig logConfig = BridgeLogConfig();
    logConfig.folder = std::filesystem::current_path();
    LogInit(logConfig);
    VaruLog(0, "VARu Eyetrack v%s is starting ...\n", kVaruVersion);
    VaruLog(0, "Module build at %s, %s\n", __TIME__, __DATE__);

    DWORD error = 0;
    // Kept in a local until the function returns. Only ERROR_ALREADY_EXISTS ends the program;
    // another failure lets it start anyway.
    auto instance = platform::SingleInstance::Acquire(kVaruInstanceName, &error);
    if (!instance && error == ERROR_ALREADY_EXISTS) {
        VaruLog(0, "varu has been running, return 0.\n");
        return 0;
    }
    VaruLog(1, "Varu running mode %d @ %s.\n", runMode, portText.c_str());

    auto link = std::make_unique<CoreLink>(runMode);
    VaruEnv env = DefaultVaruEnv(link.get(), runMode, portText);
    // Only a link that fails twice ends with -1; a second instance or a missing service returns 0.
    if (runMode == 0 && link->StartCoreLink() != 0) {
        VaruLog(0, "ETCP and NOVIQ connection failure.\n");
        env.sleep(1000);
        if (link->StartCoreLink() != 0) {
            VaruLog(0, "ETCP vs NOVIQ failed twice.\n");
            return -1;
        }
    }

    if (!EnsureTobiiService(env.sleep)) {
        link->SetCameraStatus(kCameraError);
        link->ReportTrackerStatus(1);
        VaruLog(0, "Check ettbsvr failed, please install service again.\n");
        env.sleep(500);
        return 0;
    }

    link->SetCameras({"Tobii Camera"});
    link->InitCameraStatus();

    VaruLog(1, "VARU enter eyetrack loop ...\n");
    {
        // The context is freed at the end of this block, before the log closes; the loop has
        // already released its handles.
        auto ctx = std::make_unique<TrackerContext>();
        RunTrackerLoop(*ctx, env);
    }
    VaruLog(1, "VARU exit eyetrack loop ...\n");
    LogClose();
    return 0;
}

}  // namespace ettobii
