// Stand-in definitions for components still to come (see pending.h). Each does
// the least that keeps the service running.
#include "core/pending.h"

#include <mutex>

#include "core/client_table.h"
#include "core/state_store.h"
#include "common/protocol.h"
#include "core/tcp_server.h"
#include "strovin/strovin.h"

// Replaced by the tray launcher: frees the tray session entry.
void ResetTrayList() {}
// Replaced by the tray launcher: sets the tray start countdown.
void SetTrayCountdown(int) {}
// Replaced by the tray launcher (same body): asks the tray to exit.
int RequestTrayExit() {
  SendTrayExit();
  return 0;
}
// Replaced by the tray launcher (same body): closes every tray connection.
int DropTrayClients(DWORD) {
  std::lock_guard<CritSec> lock(g_csClients);
  ClientManage::DeleteClientInfo(CLIENT_TYPE_TRAY);
  return 0;
}
// Replaced by the tray launcher: forgets the session's tray entry.
int ForgetTraySession(DWORD) { return 0; }
// Replaced by the tray launcher: ends every tray process.
int KillTrayProcess() { return -2; }
// Replaced by the tray launcher (same body): a process of that image name runs.
bool IsProcessRunning(const char16_t* imageName) { return CheckProcStatus(imageName) == 0; }
// Replaced by the tray launcher: starts the tray in a session.
int CallTrayInSession(DWORD) { return -1; }
// Replaced by the tray launcher: its once-a-second step.
void TrayLaunchTick() {}

// Replaced by the statistics upload thread.
void ThreadStatisticsProcess() {}
// Replaced by the loopback keep-eye-tracking client.
void NQClientThread() {}
