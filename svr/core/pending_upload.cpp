// The statistics upload comes with a later change; until then the upload
// worker (not running yet) has nothing to send.
#include "core/stat_upload.h"
#include "core/state_store.h"


void RequestInternetCheck() {
  SetInternetCheckRequest(true);
  SetStateEvent(g_WakeupPostInfo);
}
