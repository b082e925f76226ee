// Tray launcher: starts NOVIQTray in the console session's user account, at most
// one at a time, starts it again after it ended, ends it when its session goes
// and asks it to exit when the service stops. ThreadDog drives the countdown;
// the hidden window's session events drive the rest.
#pragma once

#include <cstdint>
#include <string>

#include "platform/wintypes.h"

// The one entry of the session table (under g_csTrayList).
struct TraySessionEntry {
  int32_t sessionId = -1;  // -1: free
  uint32_t state = 0;      // 1: the tray was started for this session
  char userName[64] = {};  // the session's user, NUL-terminated
};

// What the launcher acts through. The service's own is the default; tests put a
// fake in place with SetTrayOps.
class TrayOps {
 public:
  virtual ~TrayOps() = default;
  virtual uint64_t NowMs() = 0;
  virtual DWORD ActiveSession() = 0;
  // The session's user; false when it has none.
  virtual bool SessionUser(DWORD session, std::string* name) = 0;
  // Starts the tray program as the user of `session`; false when it did not start.
  virtual bool StartTray(DWORD session) = 0;
  // Ends every tray process and its children.
  virtual void EndTrays() = 0;
};

// Installs `ops` (nullptr: the service's own) and returns the previous one.
TrayOps* SetTrayOps(TrayOps* ops);

int StartTrayProcess(DWORD session);  // 0 started, -1 not
int KillTrayProcess();                // -2
bool IsProcessRunning(const char16_t* imageName);
// 0 started and recorded, -1 start failed or not recorded, -4 not the active
// console session or already started there, -6 no free entry.
int CallTrayInSession(DWORD sessionId);  // (DWORD)-1: any session
void TrayLaunchTick();

void SetTrayCountdown(int value);
int GetTrayCountdown();
void ResetTrayList();
// The callers of these four hold g_csTrayList.
bool IsTraySessionListed(int32_t sessionId);
int GetTrayListItem(int32_t sessionId, uint32_t* state, char* name);
int InsertTrayListItem(int32_t sessionId, uint32_t state, const char* name);
int ClearTrayListItem(int32_t sessionId);

int ForgetTraySession(DWORD sessionId);
int DropTrayClients(DWORD sessionId);
int RequestTrayExit();

// Forgets the last launch time (tests: the next tick acts).
void ResetTrayLaunchClock();
