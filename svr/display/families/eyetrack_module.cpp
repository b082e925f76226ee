/*
 * Starts, supervises and stops the external eye-tracking program of the selected family.
 * ControlEyeTrackModule steps a small state machine, whose states use EyeTrack_Open and
 * EyeTrack_Close; both pick the family by the current platform selection. After a start the
 * machine waits for cameraNotice in g_RuntimeState, which is shared under g_csRuntime together
 * with the running flag and the reset request. SwitchEyeTrackModule changes the selection and has
 * to stop a running module first. Process, clock, folder and notice calls go to hooks where these
 * are set.
 */
#include "display/families/eyetrack_module.h"

#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "common/log.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "core/client_table.h"
#include "core/notices.h"
#include "core/state_store.h"
#include "core/statistics.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace {

using Guard = std::lock_guard<CritSec>;

struct EtFamily {
  const char* program;     // relative to the working folder
  const char* folder;      // its working folder, relative ("" = the working folder)
  bool commandFile;        // started through the command-file runner
  const char* okLog;
  int okLevel;
  const char* errorLog;
  const char* initLog;
  const char* stopLog;
  int stopLevel;
};

// The row number is the module index: it also selects the startup and process records and is the
// number given to each family class below, so a row can't be moved alone.
const EtFamily kFamilies[ET_MODULE_COUNT] = {
    {"NOVIQETTQEyetrack.exe", "", false, "Call VantSVRETTQEyetrack.exe(TQOpenCV) ok. \n", 1,
     "Call VantSVRETTQEyetrack.exe(TQOpenCV) error. StartExternalProcEx returned false. \n",
     "Current Eyetrack module is TQOpenCV!\n", "ET_TQOpenCV::CloseEyeTrack()\n", 1},
    {"NOVIQVaru.exe", "", false, "Call NOVIQVaru.exe ok. \n", 2,
     "Call NOVIQVaru.exe error. StartExternalProcEx returned false. \n", "Current ET module is Tobii EyeTarcking!\n",
     "ET_Tobii::CloseEyeTrack()\n", 2},
    {"DualCamera/FeatureExtraction.cmd", "DualCamera", true, "Call NOVIQETDualCamera.exe ok. \n", 1,
     "Call NOVIQETDualCamera.exe error. StartExternalProcEx returned false. \n",
     "Current Eyetrack module is DualCamera EyeTarcking!\n", "ET_DualCamera::CloseEyeTrack()\n", 1},
    {"NOVIQETDualCamera_Medical.exe", "", false, "Call NOVIQETDualCamera_Medical.exe ok. \n", 1,
     "Call NOVIQETDualCamera_Medical.exe error. StartExternalProcEx returned false. \n",
     "Current Eyetrack module is DualCamera medical EyeTarcking!\n", "ET_DualCamera_Medical::CloseEyeTrack()\n", 1},
    {"NOVIQETTalvaneUDP.exe", "", false, "Call NOVIQETTalvaneUDP.exe ok. \n", 1,
     "Call NOVIQETTalvaneUDP.exe error. StartExternalProcEx returned false. \n",
     "Current Eyetrack module is TalvaneUDP EyeTarcking!\n", "ET_TalvaneUDP::CloseEyeTrack()\n", 1},
    {"NOVIQETOpalis.exe", "", false, "Call NOVIQETOpalis.exe ok. \n", 1,
     "Call NOVIQETOpalis.exe error. StartExternalProcEx returned false. \n",
     "Current Eyetrack module is Opalis EyeTarcking!\n", "ET_Opalis::CloseEyeTrack()\n", 1},
};

// The program the dual-camera command file starts: its close and the start
// guard look for it in the DualCamera folder.
constexpr const char* DUALCAMERA_PROGRAM = "FeatureExtraction.exe";
// A platform index, compared with curPlatformIdx. The dual-camera family is row 2 of kFamilies, so
// the two numberings must not be mixed.
constexpr int PLATFORM_DUALCAMERA = 3;

// One process record per family, reused by its next start.
STARTUPINFOW g_EtStartup[ET_MODULE_COUNT];
PROCESS_INFORMATION g_EtProcess[ET_MODULE_COUNT];

std::mutex g_HooksLock;
EtModuleHooks g_Hooks;

// Returns a copy, so a hook runs with the lock released: it may take its time or call
// SetEtModuleHooks without a deadlock.
EtModuleHooks Hooks() {
  std::lock_guard<std::mutex> lock(g_HooksLock);
  return g_Hooks;
}

uint64_t NowMs() {
  const EtModuleHooks h = Hooks();
  return h.nowMs ? h.nowMs() : GetUtcTimeMs();
}

void Pause(uint32_t ms) {
  const EtModuleHooks h = Hooks();
  if (h.sleepMs) h.sleepMs(ms);
  else platform::SleepMs(ms);
}

// If the current folder can't be read the path is empty, and program names then stay relative.
fs::path WorkFolder() {
  const EtModuleHooks h = Hooks();
  if (h.workFolder) return h.workFolder();
  std::error_code ec;
  return fs::current_path(ec);
}

// Compares the folders on disk, not their spelling, so two paths to one folder match. A folder
// that doesn't exist gives an error and counts as different.
bool SameFolder(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  const bool same = fs::equivalent(a, b, ec);
  return !ec && same;
}

// An empty folder accepts the image wherever it runs; otherwise a program of the same name in
// another folder is left out.
std::vector<platform::ProcessId> ProgramsIn(const std::string& image, const fs::path& folder) {
  std::vector<platform::ProcessId> found;
  for (platform::ProcessId pid : platform::FindProcessesByImage(image)) {
    if (folder.empty() || SameFolder(platform::ProcessProgramPath(pid).parent_path(), folder)) found.push_back(pid);
  }
  return found;
}

bool ProgramRunning(const std::string& image, const fs::path& folder) {
  const EtModuleHooks h = Hooks();
  if (h.programRunning) return h.programRunning(image, folder);
  return !ProgramsIn(image, folder).empty();
}

// Counts only successful terminations, so 0 means either that nothing was found or that nothing
// could be ended.
int EndPrograms(const std::string& image, const fs::path& folder) {
  const EtModuleHooks h = Hooks();
  if (h.endPrograms) return h.endPrograms(image, folder);
  int ended = 0;
  for (platform::ProcessId pid : ProgramsIn(image, folder)) {
    if (platform::TerminateProcessById(pid, 1)) ++ended;
  }
  return ended;
}

// Returns 1 as soon as the runner thread exists; a script that fails later is not seen here. Only
// a missing file or a thread that can't be created gives 0.
int StartCommandFile(const fs::path& file) {
  const EtModuleHooks h = Hooks();
  if (h.startCommandFile) return h.startCommandFile(file);
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return 0;
  // The runner waits for the script, which lasts as long as its program.
  try {
    // The thread is detached and outlives this call, so it holds its own copy of the path.
    std::thread([file] {
      DWORD code = 0;
      platform::RunCommandFile(file, &code);
    }).detach();
  } catch (const std::system_error&) {
    return 0;
  }
  return 1;
}

// A wait of 0 ms only polls, so a program that is still running doesn't hold up the control loop.
bool ProcEnded(const PROCESS_INFORMATION& pi) {
  const EtModuleHooks h = Hooks();
  return (h.waitProc ? h.waitProc(pi, 0) : WaitExternalProc(pi, 0)) == WAIT_OBJECT_0;
}

void CloseProc(PROCESS_INFORMATION* pi) {
  const EtModuleHooks h = Hooks();
  if (h.closeProc) h.closeProc(pi);
  else CloseExternalProc(pi);
}

// A start's record is of no more use once its program has ended, by itself or
// through the close: freeing it also collects the ended program.
void FreeEndedRecords() {
  for (PROCESS_INFORMATION& pi : g_EtProcess) {
    // A null handle marks a record without a program, such as the dual-camera one, which the
    // command-file start never fills.
    if (pi.hProcess != nullptr && ProcEnded(pi)) CloseProc(&pi);
  }
}

int FamilyInit(int idx) {
  LogPrint(1, "%s", kFamilies[idx].initLog);
  return 0;
}

// Turns the starter's 1 into 0 and any other result into -1, the convention StateIdle tests.
int FamilyOpen(int idx) {
  const EtFamily& f = kFamilies[idx];
  const fs::path work = WorkFolder();
  const fs::path program = work / fs::path(f.program);
  // An empty folder must stay the working folder itself: appending "" to a path would add a
  // trailing separator.
  const fs::path folder = *f.folder ? work / f.folder : work;
  int result = 0;
  if (f.commandFile) {
    result = StartCommandFile(program);
  } else {
    const std::u16string p = program.u16string();
    const std::u16string d = folder.u16string();
    // The next start reuses the record: the last one's is freed first.
    CloseProc(&g_EtProcess[idx]);
    const EtModuleHooks h = Hooks();
    result = h.startProc ? h.startProc(p.c_str(), d.c_str(), &g_EtStartup[idx], &g_EtProcess[idx])
                         : StartExternalProcEx(p.c_str(), d.c_str(), &g_EtStartup[idx], &g_EtProcess[idx]);
  }
  // Only exactly 1 is a start.
  if (result == 1) {
    LogPrint(f.okLevel, "%s", f.okLog);
    return 0;
  }
  LogPrint(0, "%s", f.errorLog);
  return -1;
}

// Returns 0 when something was ended and -1 otherwise. The command-file family has no process
// record, so its program is found by image name and folder instead.
int FamilyClose(int idx) {
  const EtFamily& f = kFamilies[idx];
  LogPrint(f.stopLevel, "%s", f.stopLog);
  if (f.commandFile) {
    // The script ends with the program it started.
    return EndPrograms(DUALCAMERA_PROGRAM, WorkFolder() / f.folder) > 0 ? 0 : -1;
  }
  const EtModuleHooks h = Hooks();
  const int ended = h.terminateProc ? h.terminateProc(g_EtProcess[idx]) : TerminateExternalProc(g_EtProcess[idx]);
  // A program that hasn't quite ended yet keeps its record; the next ControlEyeTrackModule call
  // polls it again.
  FreeEndedRecords();
  return ended != 0 ? 0 : -1;
}

int CurrentModule() { return GetPlatformSelection().curEyeTrackIdx; }

bool ValidModule(int idx) { return idx >= 0 && idx < ET_MODULE_COUNT; }

void Notify(uint32_t code) {
  const EtModuleHooks h = Hooks();
  if (h.notifyEyeTrackStatus) h.notifyEyeTrackStatus(code);
  else NotifyEyeTrackStatus(code);
}

void SetModuleStatus(uint32_t code) {
  SetEyeTrackStatus(code);
  NotifyStatusChange();
}

// State of the module control, touched by the main thread only.
enum EtState { ET_IDLE = 0, ET_WAIT_NOTICE = 1, ET_CLOSE_CLEAR = 3, ET_NOT_WANTED = 4, ET_SUPERVISE = 5 };
int g_EtState = ET_IDLE;
// True makes ControlEyeTrackModule run the next state in the same call; false leaves it for the
// next call.
bool g_EtRunAgain = false;
// Set after a successful open only; the notice timeout counts from here.
uint64_t g_EtStartTime = 0;
uint64_t g_EtLastCheck = 0;
// Restarts on camera status 2 in this session: cleared by status 1 or 5, by a
// give-up, when nobody wants eye tracking and on a module switch (never by the
// restart's own close).
int g_EtCameraRetries = 0;
int g_EtSelectCountdown = 0;

void Next(int state, bool runAgain) {
  g_EtState = state;
  g_EtRunAgain = runAgain;
}

bool ModuleRunning() {
  Guard lock(g_csRuntime);
  return g_RuntimeState.moduleRunning != 0;
}

// Chooses between closing, supervising and starting. A start that has to wait for an old program
// stays in this state without running again, so the check is repeated on the next call.
void StateIdle() {
  if (!IsEyeTrackWanted()) return Next(ET_NOT_WANTED, true);
  bool running = false;
  {
    Guard lock(g_csRuntime);
    running = g_RuntimeState.moduleRunning != 0;
    // Cleared before the start, under the lock that checked the flag: a notice left by an earlier
    // program would otherwise be taken for the new one's answer.
    if (!running) g_RuntimeState.cameraNotice = 0;
  }
  if (running) return Next(ET_SUPERVISE, true);

  // Checked whatever family is selected, and in any folder.
  if (ProgramRunning("NOVIQVaru.exe", fs::path())) {
    LogPrint(1, "Waiting for the closing of the previous tobii eye tracking module. \n");
    DeleteEyeTrackClient();
    return Next(ET_IDLE, false);
  }
  if (GetPlatformSelection().curPlatformIdx == PLATFORM_DUALCAMERA &&
      ProgramRunning(DUALCAMERA_PROGRAM, WorkFolder() / "DualCamera")) {
    LogPrint(1, "Waiting for the closing of the previous dualcamera eye tracking module. \n");
    DeleteEyeTrackClient();
    return Next(ET_IDLE, false);
  }

  SetModuleStatus(ET_STATUS_STARTING);
  LogPrint(1, "Start EyeTrack...\n");
  int opened = EyeTrack_Open();
  // One retry, with a close in between to remove what the first attempt may have left. An invalid
  // module index (-2) takes the same path and ends in the start error.
  if (opened != 0) {
    Pause(10);
    EyeTrack_Close();
    Pause(10);
    LogPrint(0, "Start EyeTrack error, give another chance, restart ...\n");
    opened = EyeTrack_Open();
  }
  if (opened == 0) {
    g_EtStartTime = NowMs();
    Next(ET_WAIT_NOTICE, false);
    LogPrint(1, "Started EyeTrack module ok and wait for notice.\n");
    return;
  }
  SetModuleStatus(ET_STATUS_START_ERROR);
  Notify(NQS_NOTICE_MODULE_START_ERROR);
  Next(ET_CLOSE_CLEAR, true);
  LogPrint(0, "Start EyeTrack error.\n");
}

void CameraError() {
  SetModuleStatus(ET_STATUS_CAMERA_ERROR);
  Notify(NQS_NOTICE_CAMERA_OPEN_ERROR);
  Next(ET_CLOSE_CLEAR, true);
  LogPrint(0, "EyeTrack camera open error.\n");
}

// Notice 1 means started, 2 asks for a restart and 5 gives up at once; any other value, 0
// included, keeps waiting until the timeout.
void StateWaitNotice() {
  uint32_t notice = 0;
  {
    Guard lock(g_csRuntime);
    notice = g_RuntimeState.cameraNotice;
  }
  switch (notice) {
    case 1:
      {
        // From here on StateIdle goes to supervision instead of starting a second program.
        Guard lock(g_csRuntime);
        g_RuntimeState.moduleRunning = 1;
      }
      g_EtCameraRetries = 0;
      SetModuleStatus(ET_STATUS_STARTED);
      Notify(NQS_NOTICE_MODULE_STARTED);
      return Next(ET_IDLE, false);
    case 2:
      // Without a tracker the module reports 2 on every start: give up after a few.
      if (g_EtCameraRetries >= ET_CAMERA_RETRY_LIMIT) {
        LogPrint(0, "EyeTrack camera open failed %d times in a row, give up the module.\n", g_EtCameraRetries + 1);
        g_EtCameraRetries = 0;
        return CameraError();
      }
      ++g_EtCameraRetries;
      Next(ET_SUPERVISE, true);
      {
        Guard lock(g_csRuntime);
        // StateSupervise runs next in this same call and consumes the request: it closes the
        // program and returns to idle, so the new start comes with the next call.
        g_RuntimeState.moduleResetRequest = 1;
      }
      LogPrint(0, "EyeTrack camera open failed.\n");
      return;
    case 5:
      g_EtCameraRetries = 0;
      return CameraError();
    default:
      if (NowMs() - g_EtStartTime > ET_NOTICE_TIMEOUT_MS) {
        SetModuleStatus(ET_STATUS_NOTICE_TIMEOUT);
        Notify(NQS_NOTICE_TIMEOUT);
        Next(ET_CLOSE_CLEAR, true);
        LogPrint(0, "The ack of EyeTrack notice is timeout. \n");
        return;
      }
      return Next(ET_WAIT_NOTICE, false);
  }
}

// The requests are dropped along with the program: while eye tracking is still wanted, StateIdle
// would start the failing module again on the next call.
void StateCloseClear() {
  EyeTrack_Close();
  DeleteEyeTrackClient();
  ClearAllEyeTrackRequests();
  g_EtCameraRetries = 0;
  Next(ET_IDLE, false);
  LogPrint(1, "Clear all requests and close eyetrack module.\n");
}

void StateNotWanted() {
  // The next request is a new session: its camera failures count from zero.
  g_EtCameraRetries = 0;
  // Either a set flag or a connected client is enough to need a close. With neither, the step
  // through supervision still consumes a pending reset request.
  if (!ModuleRunning() && !GetClientOfType(CLIENT_TYPE_EYETRACK_MODULE, nullptr)) return Next(ET_SUPERVISE, true);
  uint64_t deadline = 0;
  {
    Guard lock(g_csRuntime);
    deadline = g_RuntimeState.moduleCloseDeadline;
  }
  // Until the deadline the program is kept, so a request that comes back in time finds the module
  // running and needs no new start. A deadline of 0 closes at once.
  if (NowMs() < deadline) {
    LogDebugPrint("Put off closing Eye Tracking module.\n");
    return Next(ET_SUPERVISE, true);
  }
  EyeTrack_Close();
  DeleteEyeTrackClient();
  {
    Guard lock(g_csRuntime);
    g_RuntimeState.moduleRunning = 0;
  }
  SetModuleStatus(ET_STATUS_CLOSED);
  LogDebugPrint("Close EyeTrack.\n");
  Next(ET_SUPERVISE, true);
}

// Restarts the module on a reset request, seen on every pass, or when the running flag is set but
// no module client exists, which is looked up only once per period.
void StateSupervise() {
  bool mismatch = false;
  const uint64_t now = NowMs();
  if (now - g_EtLastCheck > ET_SUPERVISE_PERIOD_MS) {
    g_EtLastCheck = now;
    mismatch = ModuleRunning() && !GetClientOfType(CLIENT_TYPE_EYETRACK_MODULE, nullptr);
  }
  uint32_t reset = 0;
  {
    Guard lock(g_csRuntime);
    reset = g_RuntimeState.moduleResetRequest;
  }
  if (reset == 0 && !mismatch) return Next(ET_IDLE, false);
  {
    Guard lock(g_csRuntime);
    g_RuntimeState.moduleResetRequest = 0;
    // Without this StateIdle would see a running module and never start it again.
    g_RuntimeState.moduleRunning = 0;
  }
  EyeTrack_Close();
  DeleteEyeTrackClient();
  if (mismatch) LogPrint(2, "Client info does not match, close client.\n");
  LogPrint(2, "Reset Eye Tracking module.\n");
  Next(ET_IDLE, false);
}

}  // namespace

// Each class is bound to one fixed row, while the EyeTrack_ functions below follow the current
// selection.
#define NOVIQ_ET_FAMILY_BODY(name, idx)                        \
  int name::Init() { return FamilyInit(idx); }                  \
  int name::PostInit() { return ET_NotSupported; }              \
  int name::OpenEyeTrack() { return FamilyOpen(idx); }          \
  int name::CloseEyeTrack() { return FamilyClose(idx); }
NOVIQ_ET_FAMILY_BODY(ET_TQOpenCV, 0)
NOVIQ_ET_FAMILY_BODY(ET_Tobii, 1)
NOVIQ_ET_FAMILY_BODY(ET_DualCamera, 2)
NOVIQ_ET_FAMILY_BODY(ET_DualCamera_Medical, 3)
NOVIQ_ET_FAMILY_BODY(ET_TalvaneUDP, 4)
NOVIQ_ET_FAMILY_BODY(ET_Opalis, 5)
#undef NOVIQ_ET_FAMILY_BODY

int EyeTrack_Init() {
  // An index outside the table gives -2, apart from the -1 of a failed start or close.
  const int idx = CurrentModule();
  return ValidModule(idx) ? FamilyInit(idx) : -2;
}

int EyeTrack_PostInit() { return ValidModule(CurrentModule()) ? ET_NotSupported : -2; }

int EyeTrack_Open() {
  const int idx = CurrentModule();
  return ValidModule(idx) ? FamilyOpen(idx) : -2;
}

int EyeTrack_Close() {
  const int idx = CurrentModule();
  return ValidModule(idx) ? FamilyClose(idx) : -2;
}

void SetEtModuleHooks(EtModuleHooks hooks) {
  std::lock_guard<std::mutex> lock(g_HooksLock);
  g_Hooks = std::move(hooks);
}

// Frees the records through CloseProc, so a closeProc hook sees them too. The hooks and
// g_RuntimeState stay as they are.
void ResetEtModuleControl() {
  for (PROCESS_INFORMATION& pi : g_EtProcess) CloseProc(&pi);
  g_EtState = ET_IDLE;
  g_EtRunAgain = false;
  g_EtStartTime = 0;
  g_EtLastCheck = 0;
  g_EtCameraRetries = 0;
  g_EtSelectCountdown = 0;
}

int GetEtModuleState() { return g_EtState; }

// A quiet running module goes from idle to supervision and back to idle in one call. The loop ends
// because each chain of states reaches a step that doesn't ask to run again, at the latest
// supervision.
void ControlEyeTrackModule() {
  FreeEndedRecords();
  do {
    g_EtRunAgain = false;
    switch (g_EtState) {
      case ET_IDLE: StateIdle(); break;
      case ET_WAIT_NOTICE: StateWaitNotice(); break;
      case ET_CLOSE_CLEAR: StateCloseClear(); break;
      case ET_NOT_WANTED: StateNotWanted(); break;
      case ET_SUPERVISE: StateSupervise(); break;
      default: Next(ET_IDLE, false); break;
    }
  } while (g_EtRunAgain);
}

void SwitchEyeTrackModule() {
  const PlatformSelection sel = GetPlatformSelection();
  if (sel.reqEyeTrackIdx != sel.curEyeTrackIdx) {
    const int idx = sel.reqEyeTrackIdx;
    bool stop = false;
    {
      Guard lock(g_csRuntime);
      if (g_RuntimeState.moduleRunning != 0) {
        // The close below already does what a pending reset would ask for; left set, it would
        // reset the newly selected module.
        g_RuntimeState.moduleResetRequest = 0;
        g_RuntimeState.moduleRunning = 0;
        stop = true;
      }
    }
    if (stop) {
      // Must come before the index changes: EyeTrack_Close picks the family by the current index
      // and would otherwise look for the new program and leave the old one running.
      EyeTrack_Close();
      DeleteEyeTrackClient();
    }
    {
      Guard lock(g_csPlatform);
      g_PlatformSelection.curEyeTrackIdx = idx;
      // Both indexes now agree, so the next call doesn't switch again.
      g_PlatformSelection.reqEyeTrackIdx = idx;
    }
    g_EtSelectCountdown = 1;
    g_EtCameraRetries = 0;
    {
      Guard lock(g_csStatusWords);
      uint32_t& s1 = g_StatusWords.word[SW_STATUS_1];
      // The index goes into bits 8 to 15 and the bits outside the mask are kept: index 4 is stored
      // as 0x0400.
      s1 = (s1 & ~STATUS1_EYETRACK_MASK) | ((static_cast<uint32_t>(idx) & 0xFFu) << 8);
    }
    RegWriteDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ\\Platform\\EyeTrack", "EyeTrackSelectedIdx",
                  static_cast<DWORD>(idx));
  }
  // The switching call moves the countdown from 1 to 2 and the next call reports the selection as
  // done. Another switch in that next call starts again at 1, so only the last one is reported.
  if (g_EtSelectCountdown == 1) {
    g_EtSelectCountdown = 2;
  } else if (g_EtSelectCountdown == 2) {
    g_EtSelectCountdown = 0;
    SendEyeTrackSelectDone();
  } else {
    g_EtSelectCountdown = 0;
  }
}
