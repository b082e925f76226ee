// NOVIQService: runs from its installation folder until a stop request.
#include <cstdio>
#include <cstdlib>

#include "core/service_main.h"
#include "platform/process.h"

int main() {
  const int rc = ServiceWinMain();
  // Threads still run: end the process as Windows does, without unwinding them.
  platform::EndProcess(rc);
}
