/*
 * Functions with constant results: no file is fetched or read, and the two with an out parameter
 * fill it before they return -1.
 */
#include "tray/later.h"

namespace tray {

int StartDownloadThread() { return 0; }
int FetchIssueFile() { return -1; }
int FetchSysconfig() { return 0; }
int FetchDebugFile() { return 0; }
int CheckObjectStorage() { return 0; }
int ParseIssueForDevice(uint32_t) { return -1; }

int LoadFeatureSwitches(uint32_t, FeatureSwitches& out) {
  out = FeatureSwitches{1, 0, 0};
  return -1;
}

int GetDebugWord(uint32_t, uint32_t& word) {
  word = 0;
  return -1;
}

}  // namespace tray
