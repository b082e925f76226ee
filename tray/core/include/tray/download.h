#pragma once
// The download queue: one background thread downloads the queued objects one
// at a time through the object-storage library, records the download under
// way in the registry so that an interrupted one is taken up again, drops
// duplicate requests and reports each end through the request's callbacks.
#include <cstdint>
#include <functional>
#include <string>

namespace tray {

using DownloadProgress = std::function<void(int64_t done, int64_t total)>;
using DownloadError = std::function<void(const std::string& error)>;
using DownloadSuccess = std::function<void()>;

struct DownloadRecord {
  std::string SPATH;  // object key
  std::string LPATH;  // local file
  std::string CPATH;  // local folder
  DownloadProgress progress;
  DownloadError error;
  DownloadSuccess success;
  // Equal requests name the same three texts, whatever their callbacks.
  bool SameAs(const DownloadRecord& other) const {
    return SPATH == other.SPATH && LPATH == other.LPATH && CPATH == other.CPATH;
  }
};

constexpr int DOWNLOAD_FAILURE_LIMIT = 10;
constexpr unsigned DOWNLOAD_MSG_WAKE = 2024;
// Where the download under way is recorded (values SPATH, LPATH, CPATH).
constexpr const char* kDownloadMarkerKey = "SOFTWARE\\NOVIQ\\DL";

// Creates ThreadDownload. 0, or -1 when it cannot be created.
int StartDownloadThread();
// Ends ThreadDownload, if it runs, after its current download and waits for
// it (tests and the tray's exit); either way the queue and the thread's counts
// start afresh.
void StopDownloadThread();
// Queues a request and wakes the thread. 0.
int EnqueueDownload(const std::string& remote, const std::string& local, const std::string& folder,
                    DownloadProgress progress, DownloadError error, DownloadSuccess success);
int WakeDownloadThread();

// The marker's three texts, read at one moment (no callbacks). -1, with the
// marker deleted, when any of them is missing.
int LoadDownloadMarker(DownloadRecord& out);
// Writes (or deletes) the three values in one registry transaction.
int WriteDownloadMarker(const DownloadRecord& record);
int DeleteDownloadMarker();
// Queues the marked download. -1 without a marker.
int ResumeMarkedDownload();

// Timer 12: notes whether the storage can be reached and resumes the marked
// download when it has just become reachable.
int CheckObjectStorage();
// Direct transfers of the upgrade check, the package download and the log
// uploads: the library's results.
int DownloadObject(const std::string& remote, const std::string& local);
int UploadObject(const std::string& local, const std::string& remote);

}  // namespace tray
