// Stand-in for the Windows tool reg, as an installer uses it to set values:
//   reg add HKLM\<key> /v <name> /t REG_DWORD /d <number> [/f]
//   reg add HKLM\<key> /v <name> /t REG_SZ /d <text> [/f]
// Writes into the registry store (NOVIQ_REGISTRY). Exit 0 done, 1 failed.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/registry.h"

int main(int argc, char** argv) {
  if (argc < 3 || std::string(argv[1]) != "add") {
    std::fprintf(stderr, "ERROR: Invalid syntax.\n");
    return 1;
  }
  std::string key = argv[2];
  const std::string hklm = "HKLM\\";
  if (key.compare(0, hklm.size(), hklm) != 0) {
    std::fprintf(stderr, "ERROR: Only HKLM keys.\n");
    return 1;
  }
  key = key.substr(hklm.size());
  std::string name, type, data;
  for (int i = 3; i < argc; ++i) {
    const std::string opt = argv[i];
    const bool hasValue = i + 1 < argc;
    if (opt == "/v" && hasValue) {
      name = argv[++i];
    } else if (opt == "/t" && hasValue) {
      type = argv[++i];
    } else if (opt == "/d" && hasValue) {
      data = argv[++i];
    } else if (opt != "/f") {
      std::fprintf(stderr, "ERROR: Invalid syntax.\n");
      return 1;
    }
  }
  LSTATUS status = ERROR_INVALID_PARAMETER;
  if (type == "REG_DWORD") {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(data.c_str(), &end, 0);
    if (!data.empty() && *end == '\0' && v <= 0xFFFFFFFFull)
      status = RegWriteDword(HKEY_LOCAL_MACHINE, key.c_str(), name.c_str(), static_cast<DWORD>(v));
  } else if (type == "REG_SZ") {
    status = RegWriteString(HKEY_LOCAL_MACHINE, key.c_str(), name.c_str(), data.c_str(),
                            static_cast<DWORD>(data.size()));
  }
  if (status != ERROR_SUCCESS) {
    std::fprintf(stderr, "ERROR: %s\\%s not written (%ld).\n", key.c_str(), name.c_str(), static_cast<long>(status));
    return 1;
  }
  std::printf("The operation completed successfully.\n");
  return 0;
}
