// NOVIQVaru: start-up, the Tobii runtime-service check and the tracker run.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "ettobii/core_link.h"
#include "ettobii/pipeline.h"

namespace ettobii {

constexpr const char* kVaruVersion = "2.0.2.0";
constexpr const char* kTobiiRuntimeService = "Tobii IS5LARGEPell Platform Runtime";
constexpr const char* kVaruInstanceName = "Tobii_Eyetrack";
// Longest wait for the runtime service to reach a state it was asked for.
constexpr unsigned kServiceStateWaitMs = 10000;

// What a run needs from outside; tests replace the pauses and clocks.
struct VaruEnv {
    CoreLink* link = nullptr;
    int runMode = 0;
    std::string portText;
    std::function<void(unsigned)> sleep;
    std::function<int64_t()> unixMicroseconds;  // scene-data send time
    std::function<void()> restartRuntime;       // the one runtime restart of a run
};

// The platform's pause, the system clock and the real runtime restart.
VaruEnv DefaultVaruEnv(CoreLink* link, int runMode, const std::string& portText);

// The runtime service exists and runs (or was started), or its state query failed.
bool CheckTobiiService(const std::function<void(unsigned)>& sleep);
// Stops the runtime service when it runs, then starts it; each wait bounded.
void RestartTobiiService(const std::function<void(unsigned)>& sleep);
// The service check with the installer and the retries of start-up.
bool EnsureTobiiService(const std::function<void(unsigned)>& sleep);

// A DWORD under HKLM; 0 when the key or the value is missing.
uint32_t ReadNoviqDword(const char* keyPath, const char* name);

void OnDeviceUrl(const char* url, void* context);

// DisplayIndex, MatrixOption and the configuration file, as a run starts.
void LoadRunSettings(TrackerContext& ctx);

// One tracker run; returns when it ends for any reason.
void RunTrackerLoop(TrackerContext& ctx, VaruEnv& env);

// The program: exit code.
int VaruMain(int argc, char** argv);

}  // namespace ettobii
