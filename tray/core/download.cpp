/*
 * Downloads queued objects on one background thread that waits on its message queue for a wake.
 * EnqueueDownload appends a record and posts the wake; ThreadDownload then runs DownloadPass until
 * the queue is drained and no retry is wanted, or a pass gives up. Below the failure limit a pass
 * puts the registry marker ahead of the queue; it then takes the front record, marks it in the
 * registry and transfers it. The mutex guards the queue alone, and the request callbacks run on
 * the download thread with it released, so they may enqueue again.
 */
#include "tray/download.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "common/log.h"
#include "platform/msgqueue.h"
#include "platform/registry.h"
#include "telvaro/telvaro.h"

namespace tray {

namespace {

// Marker texts are read as into 1024-byte buffers.
constexpr std::size_t kMarkerTextMax = 1023;
constexpr std::size_t kUpgradeErrorSize = 100;

std::mutex g_csDownloadQueue;
std::vector<DownloadRecord> g_DownloadQueue;

// Never destroyed: the tray ends with the thread still waiting, as a Windows
// process does, and a joinable std::thread must not be destroyed.
std::thread* g_downloadThread = nullptr;
// Read without the queue lock by whichever thread posts a wake; 0 while no thread runs.
std::atomic<platform::ThreadId> g_downloadThreadId{0};
// ThreadDownload's own state.
int g_failureCount = 0;
// Asks for another pass even when the queue is empty; the record then comes from the marker.
bool g_retry = false;
// CheckObjectStorage's finding at its last check (UI thread).
bool g_ossReachable = false;

// A callback the record lacks is taken from an equal request, so that a
// request served through the marker's record still hears its end.
void AdoptCallbacks(DownloadRecord& into, const DownloadRecord& from) {
  if (!into.progress) into.progress = from.progress;
  if (!into.error) into.error = from.error;
  if (!into.success) into.success = from.success;
}

// Under the queue lock: removes every record equal to current.
void EraseDuplicates(DownloadRecord& current, const char* what, const char* table) {
  // Before a transfer this also removes the entry current was copied from, so the record being
  // served is no longer queued.
  for (auto it = g_DownloadQueue.begin(); it != g_DownloadQueue.end();) {
    if (!it->SameAs(current)) {
      ++it;
      continue;
    }
    AdoptCallbacks(current, *it);
    it = g_DownloadQueue.erase(it);
    LogPrint(2, what, current.SPATH.c_str(), static_cast<int>(g_DownloadQueue.size()));
    for (const DownloadRecord& r : g_DownloadQueue) LogPrint(2, table, r.SPATH.c_str());
  }
}

bool SameName(const std::string& a, const char* b) {
  const std::size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    // tolower is undefined for negative values, hence the casts for bytes above 0x7F.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string MarkerText(const std::vector<platform::RegValue>& values, const char* name, bool* found) {
  for (const platform::RegValue& v : values) {
    if (!SameName(v.name, name)) continue;
    *found = true;
    // Without a NUL, find gives npos and substr takes all the data. An empty value still counts as
    // found.
    std::string text = v.data.substr(0, v.data.find('\0'));
    if (text.size() > kMarkerTextMax) text.resize(kMarkerTextMax);
    return text;
  }
  *found = false;
  return {};
}

void RemoveFailedLocalFile() {
  platform::RegKey key;
  std::vector<platform::RegValue> values;
  if (key.Open(HKEY_LOCAL_MACHINE, kDownloadMarkerKey) != ERROR_SUCCESS || key.QueryAll(&values) != ERROR_SUCCESS) {
    return;
  }
  bool found = false;
  const std::string local = MarkerText(values, "LPATH", &found);
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing on the download thread.
  if (found && !local.empty()) std::filesystem::remove(local, ec);
}

// One pass: false when the passes end.
bool DownloadPass(std::size_t& count) {
  DownloadRecord marker;
  const bool marked = LoadDownloadMarker(marker) == 0;
  DownloadRecord current;
  {
    std::lock_guard<std::mutex> lock(g_csDownloadQueue);
    // A failed download goes ahead of waiting ones. If A keeps failing while B waits, A is tried
    // until the count has gone from 0 to 10; the eleventh pass skips the marker and takes B, whose
    // marker then replaces A's.
    if (marked && g_failureCount < DOWNLOAD_FAILURE_LIMIT) g_DownloadQueue.insert(g_DownloadQueue.begin(), marker);
    if (!marked) g_failureCount = 0;
    if (g_DownloadQueue.empty()) return false;
    // Has to be a copy: the erase below destroys the front element.
    current = g_DownloadQueue.front();
    g_retry = false;
    // With marker A ahead of queued A and B, both As go, current gets the queued A's callbacks and
    // count becomes 1.
    EraseDuplicates(current, "erase dulplicate file %s %d \n", "download table: %s\n");
    count = g_DownloadQueue.size();
  }
  setcb(current.progress);
  if (CheckOSSExistOrNot() != 0) {
    LogPrint(1, "Can't find download bucket!\n");
    // The copy on disk is read again; a marker stays for CheckObjectStorage.
    if (current.error) current.error(kTelvaroClientError);
    // Ends the passes but leaves the other requests queued for the next wake.
    return false;
  }
  const int exists = CheckOSSFileExistOrNot(current.SPATH);
  if (exists < 0) {
    // The storage went away between the two questions: not a missing object.
    LogPrint(1, "Can't find download bucket!\n");
    if (current.error) current.error(kTelvaroClientError);
    return false;
  }
  if (exists != 0) {
    // A missing object would fail again on each try, so its marker goes. It does not count as a
    // failure, and the passes go on.
    DeleteDownloadMarker();
    LogPrint(1, "%s is not exist on server!\n", current.SPATH.c_str());
    if (current.error) current.error(kTelvaroNoSuchKey);
    return true;
  }
  // Written before the transfer, so that a process ending midway leaves the marker behind.
  WriteDownloadMarker(current);
  std::string error;
  const int result = CheckPointDownload(current.SPATH, current.LPATH, current.CPATH, error);
  {
    std::lock_guard<std::mutex> lock(g_csDownloadQueue);
    // Requests equal to this one that arrived during the transfer are answered by its result
    // instead of starting a second download.
    EraseDuplicates(current, "after dl :erase dulplicate file %s %d \n", "after download table: %s\n");
    count = g_DownloadQueue.size();
  }
  if (result == 0) {
    // Deleted before the callback runs, so a finished download is not resumed if the process ends
    // there.
    DeleteDownloadMarker();
    if (current.success) current.success();
    LogPrint(2, "Downloading file %s succeed!\n", current.LPATH.c_str());
    g_retry = false;
  } else {
    LogPrint(2, "Downloading file %s failed,%s\n", current.LPATH.c_str(), error.c_str());
    ++g_failureCount;
    if (error == kTelvaroRenameError) {
      // Works from the marker, which a failed transfer leaves in place; the next pass reads the
      // same marker to try again.
      RemoveFailedLocalFile();
      g_retry = true;
    }
    if (current.error) current.error(error);
  }
  return true;
}

int ThreadDownload() {
  platform::ThreadMsg msg;
  for (;;) {
    const int got = platform::GetThreadMsg(&msg);
    if (got == 0) return 0;
    if (got < 0) {
      LogPrint(0, "Get Message ERR in %s\n", "ThreadDownload");
      return -1;
    }
    if (msg.message != DOWNLOAD_MSG_WAKE) continue;
    std::size_t count;
    {
      std::lock_guard<std::mutex> lock(g_csDownloadQueue);
      count = g_DownloadQueue.size();
    }
    // A rename failure that was the tenth leaves this true: the next pass skips the marker, finds
    // an empty queue and returns before clearing it.
    g_retry = false;
    // A wake that finds the queue empty does nothing, even with a marker present;
    // ResumeMarkedDownload has to queue it.
    while (count > 0 || g_retry) {
      if (!DownloadPass(count)) break;
    }
  }
}

}  // namespace

int StartDownloadThread() {
  if (g_downloadThread) return 0;
  std::promise<platform::ThreadId> started;
  std::future<platform::ThreadId> id = started.get_future();
  try {
    g_downloadThread = new std::thread([&started] {
      platform::EnsureThreadQueue();
      started.set_value(platform::CurrentThreadId());
      ThreadDownload();
    });
  } catch (const std::system_error&) {
    LogPrint(0, "Could not create ThreadDownload thread .\n");
    return -1;
  }
  // Blocks until the thread has set up its message queue, so later wakes have a queue to arrive
  // in. It also keeps the promise, captured by reference, in scope until it is set.
  g_downloadThreadId = id.get();
  return 0;
}

void StopDownloadThread() {
  if (g_downloadThread) {
    // The quit message is read only between runs of passes, so join waits for the current run.
    // Calling this from a request callback would make the thread join itself.
    platform::PostThreadMsg(g_downloadThreadId, WM_QUIT, 0, 0);
    g_downloadThread->join();
    delete g_downloadThread;
    g_downloadThread = nullptr;
    g_downloadThreadId = 0;
  }
  // Requests queued while no thread ran would otherwise be served, with
  // their callbacks, by the next thread.
  std::lock_guard<std::mutex> lock(g_csDownloadQueue);
  g_DownloadQueue.clear();
  g_failureCount = 0;
  g_retry = false;
  g_ossReachable = false;
}

int EnqueueDownload(const std::string& remote, const std::string& local, const std::string& folder,
                    DownloadProgress progress, DownloadError error, DownloadSuccess success) {
  {
    std::lock_guard<std::mutex> lock(g_csDownloadQueue);
    g_DownloadQueue.push_back(
        DownloadRecord{remote, local, folder, std::move(progress), std::move(error), std::move(success)});
  }
  LogPrint(2, "download name: %s\n", remote.c_str());
  // The result is ignored: if the post fails, the request stays queued and a later wake serves it.
  WakeDownloadThread();
  return 0;
}

int WakeDownloadThread() {
  if (!platform::PostThreadMsg(g_downloadThreadId, DOWNLOAD_MSG_WAKE, 0, 0)) {
    LogPrint(0, "Post message (%d) failed.\n", static_cast<int>(DOWNLOAD_MSG_WAKE));
    return -1;
  }
  return 0;
}

// On -1, out may be untouched or partly filled. An incomplete marker is deleted so that no later
// pass meets it.
int LoadDownloadMarker(DownloadRecord& out) {
  platform::RegKey key;
  std::vector<platform::RegValue> values;
  bool haveL = false, haveS = false, haveC = false;
  if (key.Open(HKEY_LOCAL_MACHINE, kDownloadMarkerKey) == ERROR_SUCCESS && key.QueryAll(&values) == ERROR_SUCCESS) {
    out = DownloadRecord{};
    out.LPATH = MarkerText(values, "LPATH", &haveL);
    out.SPATH = MarkerText(values, "SPATH", &haveS);
    out.CPATH = MarkerText(values, "CPATH", &haveC);
  }
  if (haveL && haveS && haveC) return 0;
  DeleteDownloadMarker();
  return -1;
}

// Each text is stored with its NUL, "ab" as three bytes; MarkerText cuts it off again.
int WriteDownloadMarker(const DownloadRecord& r) {
  platform::RegKey key;
  if (key.Create(HKEY_LOCAL_MACHINE, kDownloadMarkerKey) != ERROR_SUCCESS) return -1;
  // REG_SZ with its NUL, as the tray's string writer stores it.
  auto sz = [](const std::string& s) { return std::string(s.c_str(), s.size() + 1); };
  return key.SetValues({{"SPATH", REG_SZ, sz(r.SPATH)}, {"LPATH", REG_SZ, sz(r.LPATH)}, {"CPATH", REG_SZ, sz(r.CPATH)}}) ==
                 ERROR_SUCCESS
             ? 0
             : -1;
}

int DeleteDownloadMarker() {
  platform::RegKey key;
  if (key.Open(HKEY_LOCAL_MACHINE, kDownloadMarkerKey) == ERROR_SUCCESS) key.DeleteValues({"SPATH", "LPATH", "CPATH"});
  return 0;
}

int ResumeMarkedDownload() {
  DownloadRecord marker;
  if (LoadDownloadMarker(marker) != 0) return -1;
  // Without a marker the next pass resets the failure count, so a resumed download gets its full
  // ten tries.
  DeleteDownloadMarker();
  EnqueueDownload(marker.SPATH, marker.LPATH, marker.CPATH, nullptr, nullptr, nullptr);
  return 0;
}

// Acts on the change from unreachable to reachable, not on each good check. The flag starts false,
// so the first good check also resumes a download left by an earlier run.
int CheckObjectStorage() {
  const bool reachable = CheckOSSExistOrNot() == 0;
  if (!reachable) {
    LogPrint(2, "OSS Disconnect!\n");
  } else if (!g_ossReachable) {
    LogPrint(2, "Check OSS download point!\n");
    ResumeMarkedDownload();
  }
  g_ossReachable = reachable;
  return 0;
}

// Runs on the calling thread, past the queue and marker. The error text is dropped; the caller
// gets just the result code.
int DownloadObject(const std::string& remote, const std::string& local) {
  char error[kUpgradeErrorSize] = {};
  return upgrade(remote, local, error, static_cast<int>(sizeof error));
}

int UploadObject(const std::string& local, const std::string& remote) { return upload(local, remote); }

}  // namespace tray
