// Usage statistics: the record of installation facts, the queue of timestamped
// actions waiting for upload, the upload text, the terminal digest and the
// run-time counters.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/state_store.h"
#include "platform/clock.h"

struct NqStatRecord {
  std::string SN;
  std::string EID;
  std::string FIRMVER;
  std::string ETDEV;
  std::string DISPLAY;
  std::string version;  // not sent
  std::string UUID;
  std::string GPU;
  std::string CPU;
  std::string memory;
  std::string osVersion;
  std::string osClass;
  std::string PCONFIG;
  std::string IP;
  std::string Location;
  std::string GIS;
  std::string NQUID;
  std::string TIME;
  int UPDATE = 0;
};

struct StatAction {
  std::string ACTION;
  std::string VALUE;
  std::string DATE;  // "%04d-%02d-%02d", local
  std::string TIME;  // "%02d:%02d:%02d.%03d", local
};

// The record and its lock (a leaf lock: nothing else is taken while it is held).
extern CritSec g_csStatRecord;
extern NqStatRecord g_StatRecord;
// The action queue, guarded by g_csRuntime.
extern std::vector<StatAction> g_StatActions;

constexpr size_t STAT_ACTION_LIMIT = 200;
constexpr int SWMD_THIN_TABLE[8] = {15, 10, 20, 30, 50, 80, 130, 210};
constexpr uint64_t SWMD_RESET_MS = 1860000;

// A set bit of g_InfoReadyMask (g_csInfoReady) means a fact group is missing.
extern uint32_t g_InfoReadyMask;
constexpr uint32_t INFO_DISP = 0x000000FFu;
constexpr uint32_t INFO_NET = 0x0000FF00u;
constexpr uint32_t INFO_HOST = 0x00FF0000u;
constexpr uint32_t INFO_SOFT = 0xFF000000u;

// Clocks of the statistics: a monotonic millisecond tick (64-bit) and the local
// time. Tests replace them; an empty member means the system clock.
struct StatClock {
  std::function<uint64_t()> tickMs;
  std::function<platform::LocalTime()> localTime;
};
void SetStatClock(StatClock clock);

// Milliseconds since 1970-01-01 00:00 UTC: the service's millisecond clock.
uint64_t GetUtcTimeMs();
// The local time as the statistics clock gives it.
platform::LocalTime StatLocalNow();

void AddStatAction(const std::string& action, const std::string& value);
// Copy of the queue, and removal of the first count actions (all for count < 0).
std::vector<StatAction> GetStatActions();
void RemoveStatActions(int count);

int Update_CIS_DispInfo(int clear);
int Update_CIS_SoftInfo();
int Update_CIS_HostInfo();
int ReportDeviceException();
// The EXCEPTION action's value for a device status word.
std::string DeviceExceptionText(uint32_t status);

void ClearInfoReady(uint32_t bits);
uint32_t GetInfoReadyMask();
uint32_t GetDispInfoPending();
int GetStatActionCount();

NqStatRecord CopyStatRecord();
std::string BuildStatBody(const NqStatRecord& record, int count);
std::string ComputeTerminalDigest(const NqStatRecord& record);
// What an upload reports about the installation: 0 new or replaced, 1 changed,
// 2 unchanged. Nothing is written here: the digest and NQUID go to the registry
// through CommitPlatformChange once the server took the upload, so that a failed
// upload reports the change again next time.
struct PlatformChange {
  bool writeTerminfo = false;
  bool writeEuid = false;
  std::string digest;
  std::string nquid;
};
int CheckPlatformChange(const NqStatRecord& record, PlatformChange* change);
void CommitPlatformChange(const PlatformChange& change);

int LoadLifeTime();
long SaveLifeTime();
long Increase3DTime(uint32_t seconds);
// Forgets the loaded life-time counters, as a new process starts (tests).
void ResetLifeTimeForTest();
