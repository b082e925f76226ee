/*
 * Collects the statistics record and a list of time-stamped actions, turns both into the JSON
 * upload body, and keeps two run-time counters in the registry. The Update_CIS functions each fill
 * part of g_StatRecord and then clear their bits in g_InfoReadyMask; until the mask is zero,
 * GetStatActionCount answers -1 instead of a count. That count fits BuildStatBody, which takes the
 * oldest actions, and then RemoveStatActions, which drops them. CheckPlatformChange derives the
 * update code from stored registry texts, and CommitPlatformChange stores the new ones afterwards.
 */
#include "core/statistics.h"

#include <json/json.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "common/crypto.h"
#include "common/log.h"
#include "core/host_info.h"
#include "common/registry.h"

CritSec g_csStatRecord;
NqStatRecord g_StatRecord;
std::vector<StatAction> g_StatActions;
// A set bit is information still outstanding. All 32 bits start set, so the bits passed to
// ClearInfoReady must together cover them all before GetStatActionCount gives a count.
uint32_t g_InfoReadyMask = 0xFFFFFFFFu;

namespace {

using Guard = std::lock_guard<CritSec>;

constexpr const char* STAT_KEY = "SOFTWARE\\NOVIQ\\Statistics";
constexpr const char* VERSION_KEY = "SOFTWARE\\NOVIQ\\Version";
constexpr size_t SOFT_TEXT_MAX = 64;

std::mutex g_clockLock;
StatClock g_clock;

uint64_t TickMs() {
  std::function<uint64_t()> f;
  {
    std::lock_guard<std::mutex> lock(g_clockLock);
    f = g_clock.tickMs;
  }
  return f ? f() : platform::TickCount64();
}

platform::LocalTime LocalNow() {
  std::function<platform::LocalTime()> f;
  {
    std::lock_guard<std::mutex> lock(g_clockLock);
    f = g_clock.localTime;
  }
  return f ? f() : platform::LocalTimeNow();
}

// Thinning of bursts of 3D mode switches; touched only by AddStatAction.
std::mutex g_swmdLock;
uint32_t g_swmdCount = 0;
uint64_t g_swmdLastTick = 0;
// Runs from 1 to 7, so SWMD_THIN_TABLE needs eight entries, and entries 1 to 7 must not be zero
// because they serve as divisors.
int g_swmdIndex = 1;

std::string Hex8(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

// A registry text of at most SOFT_TEXT_MAX bytes; empty when it cannot be read.
std::string ReadSoftText(const char* name) {
  char buf[SOFT_TEXT_MAX] = {};
  if (RegReadString(HKEY_LOCAL_MACHINE, VERSION_KEY, name, buf, sizeof buf, nullptr) != ERROR_SUCCESS) {
    return std::string();
  }
  return buf;
}

std::string ReadStatText(const char* name, bool* present) {
  char buf[256] = {};
  *present = RegReadString(HKEY_LOCAL_MACHINE, STAT_KEY, name, buf, sizeof buf, nullptr) == ERROR_SUCCESS;
  return *present ? std::string(buf) : std::string();
}

LSTATUS WriteStatText(const char* name, const std::string& text) {
  return RegWriteString(HKEY_LOCAL_MACHINE, STAT_KEY, name, text.c_str(), static_cast<DWORD>(text.size()));
}

// A DWORD of the statistics key, 0 when it cannot be read.
uint32_t ReadStatDword(const char* name) {
  DWORD v = 0;
  return RegReadDword(HKEY_LOCAL_MACHINE, STAT_KEY, name, &v) == ERROR_SUCCESS ? v : 0;
}

// Run-time counters.
std::mutex g_lifeLock;
bool g_lifeLoaded = false;
uint32_t g_lifeTime = 0;
uint32_t g_liveTime = 0;
uint64_t g_lifeStartSec = 0;
uint64_t g_lifeLastSec = 0;

}  // namespace

void SetStatClock(StatClock clock) {
  std::lock_guard<std::mutex> lock(g_clockLock);
  g_clock = std::move(clock);
}

platform::LocalTime StatLocalNow() { return LocalNow(); }

uint64_t GetUtcTimeMs() { return static_cast<uint64_t>(platform::UtcMilliseconds()); }

// Bursts of SWMD are thinned: the first 16 are stored as given, later ones only when the running
// count is a multiple of the current table entry, with that count as their value.
void AddStatAction(const std::string& action, const std::string& value) {
  size_t size;
  {
    Guard lock(g_csRuntime);
    size = g_StatActions.size();
  }
  if (size > STAT_ACTION_LIMIT) {
    LogPrint(2, "STAT action overflow!\n");
    return;
  }

  std::string val = value;
  bool summaryDue = false;
  uint32_t summaryCount = 0;
  {
    std::lock_guard<std::mutex> lock(g_swmdLock);
    // Another action ends the burst: after 20 counted switches the list gets SWMD with 20 and then
    // the action itself. A count of 15 or less adds no summary and is kept.
    if (action != "SWMD") {
      summaryDue = g_swmdCount > 15;
      g_swmdIndex = 1;
      if (summaryDue) {
        summaryCount = g_swmdCount;
        g_swmdCount = 0;
      }
    } else {
      const uint64_t now = TickMs();
      if (now - g_swmdLastTick > SWMD_RESET_MS) g_swmdCount = 0;
      g_swmdLastTick = now;
      if (g_swmdCount > 15) {
        // With a table entry of 10, counts 16 to 19 would only be counted and the next switch
        // stored with the value 20; after that the following entry applies.
        if (g_swmdCount % static_cast<uint32_t>(SWMD_THIN_TABLE[g_swmdIndex]) != 0) {
          ++g_swmdCount;
          return;
        }
        val = std::to_string(g_swmdCount);
        g_swmdIndex = std::min(g_swmdIndex + 1, 7);
      }
      ++g_swmdCount;
    }
  }

  const platform::LocalTime t = LocalNow();
  char date[32];
  char time[32];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", t.year, t.month, t.day);
  std::snprintf(time, sizeof time, "%02d:%02d:%02d.%03d", t.hour, t.minute, t.second, t.milliseconds);

  size_t newSize;
  {
    Guard lock(g_csRuntime);
    // Both go in under one lock, so no other thread's action gets between the summary and the
    // action that closed the burst.
    if (summaryDue) g_StatActions.push_back({"SWMD", std::to_string(summaryCount), date, time});
    g_StatActions.push_back({action, val, date, time});
    newSize = g_StatActions.size();
  }
  // Set after the push, so the woken thread can find the entry at once.
  SetStateEvent(g_WakeupPostInfo);
  LogPrint(2, "STAT Action:%s - %s, size = %d \n", action.c_str(), val.c_str(), static_cast<int>(newSize));
}

std::vector<StatAction> GetStatActions() {
  Guard lock(g_csRuntime);
  return g_StatActions;
}

// Removes from the front, so actions appended in the meantime stay: of 5 with count 3 the last 2
// remain. A negative count, or one not below the size, empties the list.
void RemoveStatActions(int count) {
  Guard lock(g_csRuntime);
  if (count < 0 || static_cast<size_t>(count) >= g_StatActions.size()) {
    g_StatActions.clear();
  } else {
    g_StatActions.erase(g_StatActions.begin(), g_StatActions.begin() + count);
  }
}

// With clear 0 the identity comes from the run-time state; otherwise EID is emptied, FIRMVER
// becomes 00000000 and SN FFFFFFFF, while UUID stays.
int Update_CIS_DispInfo(int clear) {
  const RuntimeState rs = GetRuntimeState();
  uint32_t sn = DEVICE_SERIAL_UNKNOWN;
  uint32_t firmware = 0;
  std::string sText;
  {
    Guard lock(g_csStatRecord);
    if (clear == 0) {
      sn = rs.deviceSerial;
      firmware = rs.firmwareVersion;
      g_StatRecord.UUID = rs.pcUuid;
      g_StatRecord.EID = rs.eidText;
    } else {
      g_StatRecord.EID.clear();
    }
    if (sn == 0) sn = DEVICE_SERIAL_UNKNOWN;
    g_StatRecord.FIRMVER = Hex8(firmware);
    g_StatRecord.SN = Hex8(sn);
    // Derived from UUID and SN, so it must be rebuilt whenever one of them changes: serial 0x1F
    // gives the UUID followed by -0000001F.
    g_StatRecord.NQUID = g_StatRecord.UUID + "-" + g_StatRecord.SN;
    sText = g_StatRecord.SN;
  }
  ClearInfoReady(INFO_DISP);
  LogPrint(2, "STAT %s=%s\n", "Update_CIS_DispInfo", sText.c_str());
  return 0;
}

int Update_CIS_SoftInfo() {
  std::string version = ReadSoftText("NOVIQProductVer");
  if (version.empty()) version = ReadSoftText("NOVIQPackageVer");
  if (version.empty()) version = "UNNO";
  std::string product = ReadSoftText("Product");
  if (product.empty()) product = "UNNO";
  {
    Guard lock(g_csStatRecord);
    g_StatRecord.version = version;
    g_StatRecord.DISPLAY = product;
    g_StatRecord.ETDEV = "Tobii";
  }
  // Cleared before AddStatAction, whose wake-up could otherwise find this part still outstanding.
  ClearInfoReady(INFO_SOFT);
  AddStatAction("START", version);
  LogPrint(1, "STAT %s : %s v%s\n", "Update_CIS_SoftInfo", product.c_str(), version.c_str());
  return 0;
}

int Update_CIS_HostInfo() {
  const RuntimeState rs = GetRuntimeState();
  const std::string gpu = GetGpuNames();
  const std::string cpu = GetCpuBrand();
  const std::string memory = std::to_string(GetTotalMemoryMB()) + "MB";
  char osVersion[64] = {};
  const bool haveOs = QueryOsVersionWmi(osVersion) == 0;
  osVersion[sizeof osVersion - 1] = '\0';
  const std::string osClass = GetOsClassName();
  std::string pconfig;
  {
    Guard lock(g_csStatRecord);
    g_StatRecord.UUID = rs.pcUuid;
    // SN is whatever Update_CIS_DispInfo last stored; both functions rebuild NQUID, so either may
    // run first.
    g_StatRecord.NQUID = g_StatRecord.UUID + "-" + g_StatRecord.SN;
    g_StatRecord.GPU = gpu;
    g_StatRecord.CPU = cpu;
    g_StatRecord.memory = memory;
    if (haveOs) g_StatRecord.osVersion = osVersion;
    g_StatRecord.osClass = osClass;
    g_StatRecord.PCONFIG = cpu + "," + gpu + "," + memory + "," + osClass + " " + g_StatRecord.osVersion;
    pconfig = g_StatRecord.PCONFIG;
  }
  ClearInfoReady(INFO_HOST);
  LogPrint(2, "STAT %s %s\n", "Update_CIS_HostInfo", pconfig.c_str());
  return 0;
}

// Drops the low 8 bits, inverts the rest and keeps 16 bits, so a cleared bit shows as 1:
// 0x00FFFE00 gives 0001, and 0x00FFFF00 gives 0000.
std::string DeviceExceptionText(uint32_t status) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04X", (~(status >> 8)) & 0xFFFFu);
  return buf;
}

void ClearInfoReady(uint32_t bits) {
  Guard lock(g_csInfoReady);
  g_InfoReadyMask &= ~bits;
}

uint32_t GetInfoReadyMask() {
  Guard lock(g_csInfoReady);
  return g_InfoReadyMask;
}

uint32_t GetDispInfoPending() { return GetInfoReadyMask() & 0xFFu; }

int GetStatActionCount() {
  const uint32_t mask = GetInfoReadyMask();
  if (mask != 0) {
    LogPrint(2, "PlatInfo not ready [%08X] :(\n", mask);
    return -1;
  }
  Guard lock(g_csRuntime);
  return static_cast<int>(g_StatActions.size());
}

NqStatRecord CopyStatRecord() {
  Guard lock(g_csStatRecord);
  return g_StatRecord;
}

// Leaves the action list as it is. IP, Location and GIS come from the record and are repeated in
// each action, so they tell the state of the record, not that at the time of the action.
std::string BuildStatBody(const NqStatRecord& record, int count) {
  Json::Value root(Json::objectValue);
  Json::Value& platform = root["Platform"];
  const std::string update = std::to_string(record.UPDATE);
  platform["UPDATE"] = update;
  platform["TIME"] = record.TIME;
  platform["UUID"] = record.UUID;
  platform["SN"] = record.SN;
  platform["DISPLAY"] = record.DISPLAY;
  platform["EID"] = record.EID;
  platform["FIRMVER"] = record.FIRMVER;
  platform["ETDEV"] = record.ETDEV;
  platform["PCONFIG"] = record.PCONFIG;
  root["NQUID"] = record.NQUID;

  Json::Value actions(Json::arrayValue);
  size_t size;
  {
    Guard lock(g_csRuntime);
    size = g_StatActions.size();
    const size_t n = count > 0 ? std::min(size, static_cast<size_t>(count)) : 0;
    for (size_t i = 0; i < n; ++i) {
      const StatAction& a = g_StatActions[i];
      Json::Value item(Json::objectValue);
      item["DATE"] = a.DATE;
      item["TIME"] = a.TIME;
      item["ACTION"] = a.ACTION;
      item["VALUE"] = a.VALUE;
      item["IP"] = record.IP;
      item["Location"] = record.Location;
      item["GIS"] = record.GIS;
      actions.append(item);
    }
  }
  root["Action"] = actions;
  LogPrint(2, "STAT Action combine size= %d, update=%s\n", static_cast<int>(size), update.c_str());
  Json::StyledWriter writer;
  return writer.write(root);
}

// The choice and order of the fields are bound to the digests already stored: a change here makes
// unchanged machines look changed. osVersion and the network fields are not included, so they do
// not affect the result.
std::string ComputeTerminalDigest(const NqStatRecord& record) {
  const std::string text = record.UUID + record.CPU + record.GPU + record.DISPLAY + record.EID + record.ETDEV +
                           record.FIRMVER + record.memory + record.SN;
  char hex[33] = {};
  if (Md5Hex(text.c_str(), hex, sizeof hex) != 0) return std::string();
  return hex;
}

// Returns 0 for a new terminal, 1 for a changed one and 2 for the same one. It only reads the
// registry, so a repeated call with the same record answers the same until CommitPlatformChange
// has run.
int CheckPlatformChange(const NqStatRecord& record, PlatformChange* change) {
  PlatformChange c;
  c.digest = ComputeTerminalDigest(record);
  c.nquid = record.NQUID;
  bool present = false;
  const std::string stored = ReadStatText("TERMINFO", &present);
  int update;
  if (!present) {
    c.writeTerminfo = c.writeEuid = true;
    LogPrint(2, "STAT new platform insert.\n");
    update = 0;
  } else if (stored == c.digest) {
    update = 2;
  } else {
    c.writeTerminfo = true;
    bool euidPresent = false;
    const std::string euid = ReadStatText("EUID", &euidPresent);
    // Same UUID and serial but another digest, for example after a new graphics card: EUID is
    // still right, so only TERMINFO is marked for writing.
    if (euidPresent && euid == record.NQUID) {
      LogPrint(2, "STAT platform changed.\n");
      update = 1;
    } else {
      c.writeEuid = true;
      LogPrint(2, "STAT new platform replaced.\n");
      update = 0;
    }
  }
  if (change) *change = c;
  return update;
}

void CommitPlatformChange(const PlatformChange& change) {
  if (change.writeTerminfo) WriteStatText("TERMINFO", change.digest);
  if (change.writeEuid) WriteStatText("EUID", change.nquid);
}

int LoadLifeTime() {
  std::lock_guard<std::mutex> lock(g_lifeLock);
  // Loading again would move the start second and lose the time not yet saved.
  if (g_lifeLoaded) return 0;
  g_lifeTime = ReadStatDword("LIFETIME");
  g_liveTime = ReadStatDword("LIVETIME");
  g_lifeStartSec = g_lifeLastSec = TickMs() / 1000;
  g_lifeLoaded = true;
  return 0;
}

void ResetLifeTimeForTest() {
  std::lock_guard<std::mutex> lock(g_lifeLock);
  g_lifeLoaded = false;
  g_lifeTime = g_liveTime = 0;
  g_lifeStartSec = g_lifeLastSec = 0;
}

long SaveLifeTime() {
  uint32_t lifeTime;
  long status;
  {
    std::lock_guard<std::mutex> lock(g_lifeLock);
    // Without a start second the difference would be the time since boot.
    if (!g_lifeLoaded) return -1;
    g_lifeLastSec = TickMs() / 1000;
    // Adds just the span since the last save: with a start at 100, a save at 160 adds 60 and one
    // at 190 adds 30, because the start moves along.
    g_lifeTime += static_cast<uint32_t>(g_lifeLastSec - g_lifeStartSec);
    g_lifeStartSec = g_lifeLastSec;
    lifeTime = g_lifeTime;
    status = RegWriteDword(HKEY_LOCAL_MACHINE, STAT_KEY, "LIFETIME", lifeTime);
  }
  LogPrint(2, "SaveLifeTime : %d\n", static_cast<int>(lifeTime));
  return status;
}

// Works before LoadLifeTime too: the sum goes to the registry at once, where a later load picks it
// up. The write stays under the lock so that an older total cannot overwrite a newer one.
long Increase3DTime(uint32_t seconds) {
  uint32_t liveTime;
  long status;
  {
    std::lock_guard<std::mutex> lock(g_lifeLock);
    // Before the counters are loaded the stored value is the base, not 0.
    if (!g_lifeLoaded) g_liveTime = ReadStatDword("LIVETIME");
    g_liveTime += seconds;
    liveTime = g_liveTime;
    status = RegWriteDword(HKEY_LOCAL_MACHINE, STAT_KEY, "LIVETIME", liveTime);
  }
  LogPrint(2, "Increase3DTime : %d\n", static_cast<int>(liveTime));
  return status;
}
