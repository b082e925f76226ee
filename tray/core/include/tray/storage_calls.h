#pragma once
// The object-storage calls that the log uploads and the upgrade make on the UI
// thread: the storage library's, unless a test puts its own in.
#include <cstdint>
#include <functional>
#include <string>

#include "tray/download.h"

namespace tray {

struct StorageCalls {
  // 0 when the object was written to the local file.
  std::function<int(const std::string& key, const std::string& localFile)> download;
  // 0 when the file was stored under the key.
  std::function<int(const std::string& localFile, const std::string& key)> upload;
  // Progress of the calling thread's next downloads; null for none.
  std::function<void(DownloadProgress)> setProgress;
};

// The calls in use (the library's unless replaced).
StorageCalls& Storage();
// Puts the library's calls back.
void ResetStorage();

}  // namespace tray
