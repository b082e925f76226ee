/*
 * Runs the telvaro calls against a local object storage started for each test and reached through
 * the endpoint environment variable. Tests put objects into the storage, call the client with
 * paths in a temporary folder, then compare files, error texts and at times the storage's access
 * log. Several place a ".temp" file beforehand, because that file alone decides whether and where
 * a download resumes.
 */
#include "telvaro/telvaro.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "testsupport/object_storage.h"
#include "testsupport/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Repeatable pseudo-random bytes: the same seed each time, so a shorter result is always the
// beginning of a longer one. The top byte of x is taken because the low bits of such a generator
// repeat after short cycles.
std::string Bytes(std::size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }

class Telvaro : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(storage.Start());
    ::setenv(kTelvaroEndpointEnv, storage.Endpoint().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv(kTelvaroEndpointEnv);
    // The callbacks capture locals of their test by reference, so none may stay set on this thread
    // for the next test.
    setcb(nullptr);
  }
  std::string Local(const std::string& name) const { return (dir.path() / name).string(); }

  testsupport::ObjectStorage storage;
  testsupport::TempDir dir;
};

TEST_F(Telvaro, ExistenceOfTheStorageAndOfObjects) {
  storage.Put("NOVIQ_UPD/P1/sysconfig.ini", "x");
  EXPECT_EQ(CheckOSSExistOrNot(), 0);
  EXPECT_EQ(CheckOSSFileExistOrNot("NOVIQ_UPD/P1/sysconfig.ini"), 0);
  EXPECT_EQ(CheckOSSFileExistOrNot("NOVIQ_UPD/P1/debug.ini"), 1);
  storage.Stop();
  EXPECT_NE(CheckOSSExistOrNot(), 0);
  EXPECT_NE(CheckOSSFileExistOrNot("NOVIQ_UPD/P1/sysconfig.ini"), 0);
}

TEST_F(Telvaro, WithoutAnEndpointTheStorageIsUnreachable) {
  storage.Put("a.ini", "x");
  ::unsetenv(kTelvaroEndpointEnv);
  EXPECT_NE(CheckOSSExistOrNot(), 0);
  std::string error;
  EXPECT_NE(CheckPointDownload("a.ini", Local("a.ini"), "", error), 0);
  EXPECT_EQ(error, kTelvaroClientError);
  // An empty log shows that the calls failed before any request reached the storage.
  EXPECT_EQ(storage.AccessLog(), "");
}

TEST_F(Telvaro, TheEndpointMayComeFromTheConfigFolder) {
  storage.Put("a.ini", "x");
  ::unsetenv(kTelvaroEndpointEnv);
  fs::create_directories(dir.path() / "config");
  WriteFile(dir.path() / kTelvaroConfigFile, "[OSS]\nendpoint = " + storage.Endpoint() + "\n");
  const fs::path was = fs::current_path();
  // The config file is looked up from the working folder, so that is switched for this one call
  // and put back before the check.
  fs::current_path(dir.path());
  const int found = CheckOSSFileExistOrNot("a.ini");
  fs::current_path(was);
  EXPECT_EQ(found, 0);
}

TEST_F(Telvaro, DownloadsAnObjectIntoItsFolderAndReportsProgress) {
  // More than four of the client's 16384-byte buffers, so the body takes several writes and the
  // callback sees done grow. The blank in the key covers the escaping of the request path.
  const std::string content = Bytes(70000);
  storage.Put("NOVIQ_UPD/P1/d ir/f.bin", content);
  int64_t lastDone = -1, lastTotal = -1;
  setcb([&](int64_t done, int64_t total) {
    EXPECT_GE(done, lastDone);
    lastDone = done;
    lastTotal = total;
  });
  // The old text has to be gone after a success, not merely left alone.
  std::string error = "stale";
  const std::string local = Local("sub/f.bin");
  ASSERT_EQ(CheckPointDownload("NOVIQ_UPD/P1/d ir/f.bin", local, Local("sub"), error), 0) << error;
  EXPECT_EQ(error, "");
  EXPECT_EQ(ReadFile(local), content);
  EXPECT_FALSE(fs::exists(local + ".temp"));
  EXPECT_EQ(lastDone, 70000);
  EXPECT_EQ(lastTotal, 70000);
}

TEST_F(Telvaro, AMissingObjectIsNoSuchKey) {
  std::string error;
  EXPECT_NE(CheckPointDownload("NOVIQ_UPD/P1/none.ini", Local("none.ini"), "", error), 0);
  EXPECT_EQ(error, kTelvaroNoSuchKey);
  EXPECT_FALSE(fs::exists(Local("none.ini")));
  EXPECT_FALSE(fs::exists(Local("none.ini.temp")));
}

TEST_F(Telvaro, ACutDownloadResumesFromItsPartialFile) {
  const std::string content = Bytes(160 * 1024);
  storage.Put("pkg.bin", content);
  ASSERT_TRUE(storage.Start(32 * 1024));
  bool cut = false;
  setcb([&](int64_t done, int64_t) {
    // The storage is stopped from inside the callback, once at least 24576 of the 163840 bytes are
    // counted; the flag keeps later calls from stopping it again.
    if (!cut && done >= 24 * 1024) {
      cut = true;
      storage.Stop();
    }
  });
  const std::string local = Local("pkg.bin");
  std::string error;
  EXPECT_NE(CheckPointDownload("pkg.bin", local, "", error), 0);
  EXPECT_EQ(error, kTelvaroClientError);
  ASSERT_TRUE(cut);
  const std::string partial = ReadFile(local + ".temp");
  // The partial file must hold what was reported before the cut, yet not the whole object, or the
  // second call would have nothing to resume.
  ASSERT_GE(partial.size(), 24u * 1024);
  ASSERT_LT(partial.size(), content.size());
  EXPECT_EQ(partial, content.substr(0, partial.size()));
  EXPECT_FALSE(fs::exists(local));

  setcb(nullptr);
  ASSERT_TRUE(storage.Start());
  ASSERT_EQ(CheckPointDownload("pkg.bin", local, "", error), 0) << error;
  EXPECT_EQ(ReadFile(local), content);
  EXPECT_FALSE(fs::exists(local + ".temp"));
  // Equal content alone would also result from a download begun afresh. The log line proves the
  // resumption: a partial file of 40960 bytes, say, must show up as "bytes=40960-" with status
  // 206.
  const std::string resumed = "GET /bucket/pkg.bin \"bytes=" + std::to_string(partial.size()) + "-\" 206";
  const std::string log = storage.AccessLogWith(resumed);
  EXPECT_NE(log.find(resumed), std::string::npos) << log;
}

TEST_F(Telvaro, APartialFileThatDoesNotFitStartsTheDownloadAfresh) {
  const std::string content = Bytes(1000);
  storage.Put("a.bin", content);
  const std::string local = Local("a.bin");
  // Its first 1000 bytes equal the object, so only the length gives it away: resuming would start
  // at byte 3000 of 1000.
  WriteFile(local + ".temp", Bytes(3000));  // longer than the object
  std::string error;
  ASSERT_EQ(CheckPointDownload("a.bin", local, "", error), 0) << error;
  EXPECT_EQ(ReadFile(local), content);
  EXPECT_FALSE(fs::exists(local + ".temp"));
}

TEST_F(Telvaro, APartialFileOfTheWholeObjectIsPutInPlace) {
  const std::string content = Bytes(1000);
  storage.Put("a.bin", content);
  const std::string local = Local("a.bin");
  // The resume offset equals the object's size, so no body is left to fetch and the file only
  // needs its final name.
  WriteFile(local + ".temp", content);
  std::string error;
  ASSERT_EQ(CheckPointDownload("a.bin", local, "", error), 0) << error;
  EXPECT_EQ(ReadFile(local), content);
}

TEST_F(Telvaro, DataThatCannotBePutInPlaceIsARenameError) {
  storage.Put("a.bin", "abc");
  const std::string local = Local("a.bin");
  // A folder with something in it cannot be replaced by renaming a file over it. The ".temp" name
  // is free, so the download itself gets through and just the last step fails.
  fs::create_directories(fs::path(local) / "occupied");
  std::string error;
  EXPECT_NE(CheckPointDownload("a.bin", local, "", error), 0);
  EXPECT_EQ(error, kTelvaroRenameError);
}

TEST_F(Telvaro, UpgradeDownloadsAfreshWithItsErrorInTheBuffer) {
  const std::string content = Bytes(5000);
  storage.Put("NOVIQ_UPD/P1/noviq_upgrade.cfg", content);
  const std::string local = Local("noviq_upgrade.cfg");
  // A resumed download would keep these seven bytes at the front; the equal content below shows
  // that upgrade dropped them.
  WriteFile(local + ".temp", "garbage");
  char error[100] = "stale";
  ASSERT_EQ(upgrade("NOVIQ_UPD/P1/noviq_upgrade.cfg", local, error, sizeof error), 0);
  EXPECT_STREQ(error, "");
  EXPECT_EQ(ReadFile(local), content);
  EXPECT_NE(upgrade("NOVIQ_UPD/P1/missing.exe", Local("missing.exe"), error, sizeof error), 0);
  EXPECT_STREQ(error, kTelvaroNoSuchKey);
  // Room for three characters and the terminating null, so the text must arrive cut to "NoS".
  char tiny[4];
  EXPECT_NE(upgrade("NOVIQ_UPD/P1/missing.exe", Local("missing.exe"), tiny, sizeof tiny), 0);
  EXPECT_STREQ(tiny, "NoS");
}

TEST_F(Telvaro, UploadStoresTheFileUnderItsKey) {
  const std::string content = Bytes(40000);
  WriteFile(Local("log.txt"), content);
  ASSERT_EQ(upload(Local("log.txt"), "P1/0000abcd/log.txt"), 0);
  EXPECT_EQ(ReadFile(storage.root() / "P1/0000abcd/log.txt"), content);
  // The missing local file is noticed before a connection is opened.
  EXPECT_NE(upload(Local("absent.txt"), "P1/x.txt"), 0);
  storage.Stop();
  EXPECT_NE(upload(Local("log.txt"), "P1/y.txt"), 0);
}

TEST_F(Telvaro, EachThreadKeepsItsOwnProgressCallback) {
  storage.Put("a.bin", Bytes(2000));
  // Atomic because the callback of the other thread does its counting there.
  std::atomic<int> mainCalls{0}, otherCalls{0};
  setcb([&](int64_t, int64_t) { ++mainCalls; });
  std::thread other([&] {
    setcb([&](int64_t, int64_t) { ++otherCalls; });
    std::string error;
    EXPECT_EQ(CheckPointDownload("a.bin", Local("b.bin"), "", error), 0);
    setcb(nullptr);
  });
  other.join();
  EXPECT_EQ(mainCalls, 0);
  EXPECT_GT(otherCalls, 0);
  std::string error;
  // The first callback still works here, although the other thread has set and cleared its own in
  // between.
  EXPECT_EQ(CheckPointDownload("a.bin", Local("c.bin"), "", error), 0);
  EXPECT_GT(mainCalls, 0);
}

}  // namespace
