/*
 * Keeps one process-wide set of storage calls, built from the library's functions on first use,
 * replaceable through the returned reference and restored by ResetStorage().
 */
#include "tray/storage_calls.h"

#include "telvaro/telvaro.h"

namespace tray {

namespace {

StorageCalls LibraryCalls() {
  StorageCalls c;
  c.download = DownloadObject;
  c.upload = UploadObject;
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
