// udevbed: runs a command under a simulated udev device tree (a umockdev
// testbed). Simulators under it plug devices in and pull them out through the
// control socket named by NOVIQ_UDEVBED (platform/testbed.h); every program
// under it sees them only as udev devices and events.
//
//   udevbed COMMAND [ARGS...]
//
// Ends with the command's exit code.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/testbed.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: udevbed COMMAND [ARGS...]\n");
    return 2;
  }
  std::string error;
  const int code = platform::RunUnderDeviceTestbed(std::vector<std::string>(argv + 1, argv + argc), &error);
  if (!error.empty()) std::fprintf(stderr, "udevbed: %s\n", error.c_str());
  return code;
}
