#include "tray/storage_calls.h"

namespace tray {

namespace {

StorageCalls LibraryCalls() {
  StorageCalls c;
  // No storage library is linked yet: every transfer fails.
  c.download = [](const std::string&, const std::string&) { return -1; };
  c.upload = [](const std::string&, const std::string&) { return -1; };
  c.setProgress = [](DownloadProgress) {};
  return c;
}

}  // namespace

StorageCalls& Storage() {
  static StorageCalls calls = LibraryCalls();
  return calls;
}

void ResetStorage() { Storage() = LibraryCalls(); }

}  // namespace tray
