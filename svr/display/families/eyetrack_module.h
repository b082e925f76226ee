// The eye-tracking module program: the six module families, the facade on the
// current module index, the main-loop state machine that starts the program
// while some client wants eye tracking, and the module switch.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "strovin/strovin.h"

// Families: each starts its program (OpenEyeTrack 0 only when the start
// returned exactly 1, else -1) and ends it (CloseEyeTrack 0, or -1 when the
// end failed). PostInit is not supported by any of them (-2).
#define NOVIQ_ET_FAMILY(name) \
  namespace name {            \
  int Init();                 \
  int PostInit();             \
  int OpenEyeTrack();         \
  int CloseEyeTrack();        \
  }
NOVIQ_ET_FAMILY(ET_TQOpenCV)
NOVIQ_ET_FAMILY(ET_Tobii)
NOVIQ_ET_FAMILY(ET_DualCamera)
NOVIQ_ET_FAMILY(ET_DualCamera_Medical)
NOVIQ_ET_FAMILY(ET_TalvaneUDP)
NOVIQ_ET_FAMILY(ET_Opalis)
#undef NOVIQ_ET_FAMILY

constexpr int ET_NotSupported = -2;
constexpr int ET_MODULE_COUNT = 6;

// The family of the current module index; another index gives -2.
int EyeTrack_Init();
int EyeTrack_PostInit();
int EyeTrack_Open();
int EyeTrack_Close();

// One step per main-loop turn.
void ControlEyeTrackModule();
void SwitchEyeTrackModule();

// Module status codes (STATUS_0 bits 28-31).
constexpr uint32_t ET_STATUS_STARTING = 1;
constexpr uint32_t ET_STATUS_STARTED = 5;
constexpr uint32_t ET_STATUS_CLOSED = 6;
constexpr uint32_t ET_STATUS_START_ERROR = 8;
constexpr uint32_t ET_STATUS_CAMERA_ERROR = 9;
constexpr uint32_t ET_STATUS_NOTICE_TIMEOUT = 10;

constexpr uint64_t ET_NOTICE_TIMEOUT_MS = 20000;
constexpr uint64_t ET_SUPERVISE_PERIOD_MS = 6000;
// Camera-open failures (notice 2) restarted in a row before the module is given up.
constexpr int ET_CAMERA_RETRY_LIMIT = 3;

// What the module control acts on outside the service's records. An empty
// member means the real one: the service clock, Strovin, the platform's
// process list and command-file runner, the notices to clients.
struct EtModuleHooks {
  std::function<uint64_t()> nowMs;
  std::function<void(uint32_t)> sleepMs;
  std::function<int(const char16_t*, const char16_t*, STARTUPINFOW*, PROCESS_INFORMATION*)> startProc;
  std::function<int(PROCESS_INFORMATION)> terminateProc;
  std::function<DWORD(const PROCESS_INFORMATION&, DWORD)> waitProc;
  std::function<void(PROCESS_INFORMATION*)> closeProc;
  // Starts a command file in its folder: 1 when it started.
  std::function<int(const std::filesystem::path&)> startCommandFile;
  // Processes of this image name; with a folder, only those running a program of it.
  std::function<bool(const std::string& image, const std::filesystem::path& folder)> programRunning;
  // Ends them: the number ended.
  std::function<int(const std::string& image, const std::filesystem::path& folder)> endPrograms;
  std::function<int(uint32_t)> notifyEyeTrackStatus;
  std::function<std::filesystem::path()> workFolder;
};
void SetEtModuleHooks(EtModuleHooks hooks);

// Tests: the state machine's state back to its start (state 0, no check yet).
void ResetEtModuleControl();
int GetEtModuleState();
