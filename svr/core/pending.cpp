// Stand-in definitions for components still to come (see pending.h). Each does
// the least that keeps the service running.
#include "core/pending.h"

#include <mutex>

#include "core/client_table.h"
#include "core/state_store.h"
#include "common/protocol.h"
#include "core/tcp_server.h"
#include "strovin/strovin.h"


// Replaced by the statistics upload thread.
void ThreadStatisticsProcess() {}
