/*
 * Exercises queued downloads, the registry marker that lets a broken-off download resume, and
 * direct transfers, against a storage server that the tests start and stop. Requests carry
 * callbacks that report from another thread; Ends collects them in order under a lock, and a test
 * waits for a number of ends or for the queue to drain before it looks at files. The marker
 * outlives a request: it is gone after a success or a missing object, but stays after a file error
 * or an unreachable storage, and the download it names goes ahead of the queue.
 */
#include "tray/download.h"

#include <algorithm>

#include "config_test_util.h"

namespace {

using traytest::ConfigTest;
using namespace tray;

// What the callbacks of the requests reported, in order, with a wait.
class Ends {
 public:
  // The callback keeps its own copy of the tag but a plain pointer to this object, which must
  // therefore outlive the request. An end reads like "n:NoSuchKey".
  DownloadError Error(const std::string& tag) {
    return [this, tag](const std::string& e) { Add(tag + ":" + e); };
  }
  DownloadSuccess Success(const std::string& tag) {
    return [this, tag] { Add(tag + ":ok"); };
  }
  // Ends are never removed, so n counts from the start of the test, and ends that came before the
  // call count too. Returns false when the time runs out.
  bool WaitFor(std::size_t n) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::milliseconds(traytest::kWaitMs), [&] { return ends_.size() >= n; });
  }
  // Returns a copy made under the lock, so the caller can compare it while another thread goes on
  // adding.
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lock(m_);
    return ends_;
  }

 private:
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> lock(m_);
    ends_.push_back(s);
    cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> ends_;
};

class DownloadTest : public ConfigTest {
 protected:
  std::string Local(const std::string& name) const { return (dir_ / name).string(); }
  // Loading is not a pure query: an incomplete marker is deleted by it, which
  // APartialMarkerIsDeleted relies on.
  bool Marked(DownloadRecord* r = nullptr) {
    DownloadRecord m;
    const bool marked = LoadDownloadMarker(m) == 0;
    if (r) *r = m;
    return marked;
  }
  // Leaves the record that a broken-off download would leave, without running one.
  void Mark(const std::string& key, const std::string& local) {
    DownloadRecord r;
    r.SPATH = key;
    r.LPATH = local;
    r.CPATH = "";
    ASSERT_EQ(WriteDownloadMarker(r), 0);
  }
  Ends ends_;
};

TEST_F(DownloadTest, ARequestIsDownloadedAndItsMarkerDeleted) {
  StartStorage();
  storage_->Put("NOVIQ_UPD/P7/a.ini", "alpha");
  EnqueueDownload("NOVIQ_UPD/P7/a.ini", Local("cfg/a.ini"), Local("cfg"), nullptr, ends_.Error("a"),
                  ends_.Success("a"));
  ASSERT_TRUE(ends_.WaitFor(1));
  EXPECT_EQ(ends_.Get(), std::vector<std::string>{"a:ok"});
  EXPECT_EQ(traytest::ReadAll(Local("cfg/a.ini")), "alpha");
  EXPECT_FALSE(Marked());
}

// A missing object is a final answer. The marker goes, because trying again would bring the same
// result.
TEST_F(DownloadTest, AMissingObjectGetsNoSuchKeyAndLeavesNoMarker) {
  StartStorage();
  EnqueueDownload("NOVIQ_UPD/P7/none.ini", Local("none.ini"), "", nullptr, ends_.Error("n"), ends_.Success("n"));
  ASSERT_TRUE(ends_.WaitFor(1));
  EXPECT_EQ(ends_.Get(), std::vector<std::string>{"n:NoSuchKey"});
  EXPECT_FALSE(Marked());
}

TEST_F(DownloadTest, IdenticalRequestsQueuedDuringADownloadLeadToOneMoreDownload) {
  StartStorage();
  storage_->Put("big.bin", std::string(200000, 'b'));
  // Progress may be reported many times, and the flag lets the first report alone queue requests.
  // It is read here after the queue has drained, when the transfer no longer writes it.
  bool queued = false;
  // The progress callback runs on the download thread while the transfer is under way.
  DownloadProgress duringTransfer = [&](int64_t, int64_t) {
    if (queued) return;
    queued = true;
    for (int i = 0; i < 3; ++i) {
      EnqueueDownload("big.bin", Local("big.bin"), "", nullptr, ends_.Error("dup"), ends_.Success("dup"));
    }
  };
  EnqueueDownload("big.bin", Local("big.bin"), "", duringTransfer, ends_.Error("first"), ends_.Success("first"));
  ASSERT_TRUE(ends_.WaitFor(1));
  ASSERT_TRUE(DrainQueue());
  EXPECT_TRUE(queued);
  EXPECT_EQ(ends_.Get(), std::vector<std::string>{"first:ok"});
  EXPECT_EQ(Gets("big.bin", 1), 1);
}

TEST_F(DownloadTest, RequestsQueuedWhileNoThreadRunsAreDroppedWhenItIsStopped) {
  EnqueueDownload("stale.bin", Local("stale.bin"), "", nullptr, ends_.Error("stale"), ends_.Success("stale"));
  StopDownloadThread();
  StartStorage();
  // The object exists by the time downloads run. The missing file and callback therefore show that
  // the request was dropped, not that its download failed.
  storage_->Put("stale.bin", "s");
  storage_->Put("a.bin", "a");
  EnqueueDownload("a.bin", Local("a.bin"), "", nullptr, ends_.Error("a"), ends_.Success("a"));
  ASSERT_TRUE(ends_.WaitFor(1));
  ASSERT_TRUE(DrainQueue());
  EXPECT_EQ(ends_.Get(), std::vector<std::string>{"a:ok"});
  EXPECT_FALSE(fs::exists(Local("stale.bin")));
}

TEST_F(DownloadTest, AMarkedDownloadIsServedBeforeTheQueueAndKeepsAnEqualRequestsCallbacks) {
  StartStorage();
  storage_->Put("marked.bin", "m");
  storage_->Put("other.bin", "o");
  Mark("marked.bin", Local("marked.bin"));
  // Queued first on purpose: by the order of the queue alone, other.bin would be fetched before
  // marked.bin.
  EnqueueDownload("other.bin", Local("other.bin"), "", nullptr, ends_.Error("other"), ends_.Success("other"));
  EnqueueDownload("marked.bin", Local("marked.bin"), "", nullptr, ends_.Error("marked"), ends_.Success("marked"));
  ASSERT_TRUE(ends_.WaitFor(2));
  const std::string log = storage_->AccessLogWith("GET /bucket/other.bin ");
  // If marked.bin were missing from the log, find would return npos, the largest value, and the
  // comparison would fail as it should.
  EXPECT_LT(log.find("GET /bucket/marked.bin"), log.find("GET /bucket/other.bin")) << log;
  EXPECT_EQ(Gets("marked.bin", 1), 1);
  std::vector<std::string> got = ends_.Get();
  // The order of the two callbacks is left open; the log has already shown the order of the
  // transfers.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"marked:ok", "other:ok"}));
  EXPECT_FALSE(Marked());
}

TEST_F(DownloadTest, AfterTenFailuresANewRequestIsServedFirst) {
  StartStorage();
  storage_->Put("bad.bin", "x");
  storage_->Put("good.bin", "g");
  // A regular file where the folder of the local file should be: it fails every time.
  ::WriteFile(dir_ / "blocker", "");
  const std::string bad = Local("blocker/bad.bin");
  for (std::size_t i = 1; i <= DOWNLOAD_FAILURE_LIMIT; ++i) {
    EnqueueDownload("bad.bin", bad, "", nullptr, ends_.Error("bad"), ends_.Success("bad"));
    // Waiting for each failure before the next request makes sure that they are counted one by one
    // and do not merge as equal requests.
    ASSERT_TRUE(ends_.WaitFor(i));
  }
  ASSERT_TRUE(Marked());
  EnqueueDownload("good.bin", Local("good.bin"), "", nullptr, ends_.Error("good"), ends_.Success("good"));
  // Ten failures and the one success. The marker still names bad.bin and would normally go first;
  // after the limit it no longer holds up the new request, and no further failure is reported.
  ASSERT_TRUE(ends_.WaitFor(11));
  ASSERT_TRUE(DrainQueue());
  std::vector<std::string> want(DOWNLOAD_FAILURE_LIMIT, "bad:FileError");
  want.push_back("good:ok");
  EXPECT_EQ(ends_.Get(), want);
}

// The first pass fetches the object, cannot rename it onto the folder, reports the error and keeps
// the marker. The second pass takes the download from that marker, with nothing new queued.
TEST_F(DownloadTest, ARenameErrorOnTheLastRequestForcesOneMorePass) {
  StartStorage();
  storage_->Put("r.bin", "renamed");
  // An empty folder in the way of the finished file: the retry removes it.
  fs::create_directories(dir_ / "r.bin");
  EnqueueDownload("r.bin", Local("r.bin"), "", nullptr, ends_.Error("r"), ends_.Success("r"));
  ASSERT_TRUE(ends_.WaitFor(1));
  ASSERT_TRUE(DrainQueue());
  // The retry serves the marker's record, which has no callbacks of its own.
  EXPECT_EQ(ends_.Get(), (std::vector<std::string>{"r:RenameError"}));
  EXPECT_EQ(traytest::ReadAll(Local("r.bin")), "renamed");
  EXPECT_FALSE(Marked());
}

TEST_F(DownloadTest, AnUnreachableStorageReportsTheClientErrorAndKeepsTheMarker) {
  StartStorage();
  // Started and then stopped, so the storage is set up but nobody answers. Unlike a missing object
  // this can pass, and the marker stays for a later try.
  storage_->Stop();
  Mark("m.bin", Local("m.bin"));
  EnqueueDownload("m.bin", Local("m.bin"), "", nullptr, ends_.Error("m"), ends_.Success("m"));
  ASSERT_TRUE(ends_.WaitFor(1));
  EXPECT_EQ(ends_.Get(), std::vector<std::string>{"m:ClientError:200006"});
  DownloadRecord r;
  ASSERT_TRUE(Marked(&r));
  EXPECT_EQ(r.SPATH, "m.bin");
}

TEST_F(DownloadTest, TheStorageCheckResumesTheMarkedDownloadWhenItComesBack) {
  StartStorage();
  storage_->Put("resume.bin", "r");
  storage_->Stop();
  Mark("resume.bin", Local("resume.bin"));
  // Returns 0 with the storage down as well, so the result does not tell whether it can be
  // reached. The resumed download below does.
  EXPECT_EQ(CheckObjectStorage(), 0);
  ASSERT_TRUE(storage_->Start());
  EXPECT_EQ(CheckObjectStorage(), 0);
  ASSERT_TRUE(DrainQueue());
  EXPECT_EQ(traytest::ReadAll(Local("resume.bin")), "r");
  EXPECT_FALSE(Marked());
}

TEST_F(DownloadTest, APartialMarkerIsDeleted) {
  Mark("a", "b");
  RegWriteString(HKEY_LOCAL_MACHINE, kDownloadMarkerKey, "Other", "x", 1);
  platform::RegKey key;
  ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, kDownloadMarkerKey), ERROR_SUCCESS);
  // A marker needs SPATH, LPATH and CPATH together. With one gone, loading fails and removes the
  // rest of its values but not the key, as the foreign value shows.
  ASSERT_EQ(key.DeleteValue("CPATH"), ERROR_SUCCESS);
  EXPECT_FALSE(Marked());
  EXPECT_EQ(RegValueExists(HKEY_LOCAL_MACHINE, kDownloadMarkerKey, "SPATH"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegValueExists(HKEY_LOCAL_MACHINE, kDownloadMarkerKey, "Other"), ERROR_SUCCESS);
}

TEST_F(DownloadTest, DirectTransfersUseTheStorage) {
  StartStorage();
  storage_->Put("NOVIQ_UPD/P7/noviq_upgrade.cfg", "cfg");
  EXPECT_EQ(DownloadObject("NOVIQ_UPD/P7/noviq_upgrade.cfg", Local("noviq_upgrade.cfg")), 0);
  EXPECT_EQ(traytest::ReadAll(Local("noviq_upgrade.cfg")), "cfg");
  EXPECT_EQ(UploadObject(Local("noviq_upgrade.cfg"), "P7/0000abcd/up.log"), 0);
  // The storage keeps an object as a file under its root, with the key as the path.
  EXPECT_EQ(traytest::ReadAll(storage_->root() / "P7/0000abcd/up.log"), "cfg");
}

}  // namespace
