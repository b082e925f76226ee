#pragma once
// Operations of the tray that belong to the download queue, the remote
// configuration files, the issue files, the log upload and the upgrade check.
// Until those arrive each does the least its callers rely on.
#include <cstdint>

namespace tray {

struct FeatureSwitches {
  int broadcast = 1;
  int show3d = 0;
  int statistics = 0;
};

int StartDownloadThread();
int FetchIssueFile();
int FetchSysconfig();
int FetchDebugFile();
int CheckObjectStorage();
int ParseIssueForDevice(uint32_t sn);
// -1 with {BroadCast 1, 3DShow 0, STATISTICS 0} when there is no configuration.
int LoadFeatureSwitches(uint32_t sn, FeatureSwitches& out);
// The downloaded debug word for the serial number: 0, or -1 with word 0.
int GetDebugWord(uint32_t sn, uint32_t& word);

}  // namespace tray
