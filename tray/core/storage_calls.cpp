#include "tray/storage_calls.h"

#include "telvaro/telvaro.h"

namespace tray {

namespace {

StorageCalls LibraryCalls() {
  StorageCalls c;
  c.download = [](const std::string& key, const std::string& localFile) {
    char error[100] = {};
    return upgrade(key, localFile, error, sizeof error);
  };
  c.upload = [](const std::string& localFile, const std::string& key) { return upload(localFile, key); };
  c.setProgress = [](DownloadProgress progress) { setcb(std::move(progress)); };
  return c;
}

}  // namespace

StorageCalls& Storage() {
  static StorageCalls calls = LibraryCalls();
  return calls;
}

void ResetStorage() { Storage() = LibraryCalls(); }

}  // namespace tray
