// The statistics upload and the host probes come with a later change; until
// then the probes report nothing, so the record holds empty texts and the
// upload worker (not running yet) has nothing to send.
#include "core/host_info.h"
#include "core/stat_upload.h"
#include "core/state_store.h"

std::string GetCpuBrand() { return std::string(); }
std::string GetGpuNames() { return std::string(); }
int GetTotalMemoryMB() { return 0; }
std::string GetOsClassName() { return "LOWVER"; }
int QueryOsVersionWmi(char*) { return -1; }

void RequestInternetCheck() {
  SetInternetCheckRequest(true);
  SetStateEvent(g_WakeupPostInfo);
}
