/*
 * Checks the handling of issue.ini, which lists files to place in or remove from the installation
 * folder, by product and by device serial number. Apply writes the file, has it parsed and drains
 * the download queue, so results can be checked right after it. The global g_IssueFileList links
 * one run to the next: a line found in it whose file is present is not fetched again. To imitate a
 * later run, a test loads the old list or sets it by hand before it calls Apply once more.
 */
#include "tray/issue_files.h"

#include "config_test_util.h"
#include "tray/messages.h"
#include "tray/remote_config.h"

namespace {

using traytest::ConfigTest;
using namespace tray;
using namespace std::string_literals;

constexpr uint32_t kSn = 0x1234;
// The s suffix keeps the zero byte inside the string. As a plain C string the content would end
// there, and a transfer that cut it short would go unnoticed.
const std::string kDll = "dll content\0with a zero"s;

std::string FileLine(const std::string& remote, const std::string& folder, const std::string& md5) {
  return "FILENAME=" + remote + ";FOLDER=" + folder + ";MD5=" + md5;
}

class IssueFilesTest : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    // The list is global and would otherwise carry lines over from the test before.
    g_IssueFileList.clear();
    StartStorage();
    storage_->Put("NOVIQ_UPD/P7/dll/a.dll", kDll);
  }
  // Writes config/issue.ini, has it handled for sn and waits for the downloads.
  int Apply(const std::string& body, uint32_t sn = kSn) {
    WriteConfig("config/issue.ini", "[FUNCLIST]\nFUNC=ISSUEFILES\n[ISSUEFILES]\n" + body);
    const int result = ParseIssueForDevice(sn);
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(DrainQueue());
    return result;
  }
  // The argument replaces the whole ENABLE part, so "X=0" yields a product line without one.
  std::string Product(const std::string& enable = "ENABLE=1") { return "PRODUCE_NAME=P7;" + enable + "\n"; }
  // An empty md5 stands for the correct digest of kDll, so a line with an empty digest has to be
  // built with FileLine.
  std::string Line(const std::string& folder = "/tbdrv", const std::string& md5 = "") {
    return FileLine("/dll/a.dll", folder, md5.empty() ? traytest::Md5Of(kDll) : md5);
  }
};

// The last slash divides the path, and a folder of just the leading slash becomes empty: "/a.dll"
// and "a.dll" give the same result. A path that ends in a slash is accepted with an empty name; an
// empty path alone is refused.
TEST(IssueSplit, RemotePaths) {
  struct {
    const char* path;
    int result;
    const char* name;
    const char* folder;
  } cases[] = {{"/dll/a.dll", 0, "a.dll", "/dll"}, {"a.dll", 0, "a.dll", ""}, {"/a.dll", 0, "a.dll", ""},
               {"x/y/", 0, "", "x/y"},              {"", -1, "", ""}};
  for (const auto& c : cases) {
    std::string name, folder;
    EXPECT_EQ(SplitRemotePath(c.path, name, folder), c.result) << c.path;
    if (c.result == 0) {
      EXPECT_EQ(name, c.name);
      EXPECT_EQ(folder, c.folder);
    }
  }
}

TEST_F(IssueFilesTest, ANewFileIsDownloadedIntoItsFolderAndRemembered) {
  const std::string line = Line();
  EXPECT_EQ(Apply(Product() + line + "\n"), 0);
  EXPECT_EQ(traytest::ReadAll(dir_ / "tbdrv/a.dll"), kDll);
  EXPECT_EQ(Gets("NOVIQ_UPD/P7/dll/a.dll", 1), 1);
  EXPECT_EQ(g_IssueFileList, std::vector<std::string>{line});
}

// Gets counts from the start of the test, so the expected 1, 2 and 3 mean no fetch in the second
// run and one in each of the next two.
TEST_F(IssueFilesTest, AnUnchangedPresentFileIsKeptAndAChangedDigestTextFetchesItAgain) {
  const std::string line = Line();
  Apply(Product() + line + "\n");
  ASSERT_EQ(LoadPreviousIssueList("./config/issue.ini"), 0);
  Apply(Product() + line + "\n");
  EXPECT_EQ(Gets("NOVIQ_UPD/P7/dll/a.dll", 1), 1);
  // The same digest in lower case is another text, but the file still matches it.
  std::string lower = traytest::Md5Of(kDll);
  // The cast to unsigned char is needed because tolower is undefined for negative values.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string changed = FileLine("/dll/a.dll", "/tbdrv", lower);
  ASSERT_EQ(LoadPreviousIssueList("./config/issue.ini"), 0);
  Apply(Product() + changed + "\n");
  EXPECT_EQ(Gets("NOVIQ_UPD/P7/dll/a.dll", 2), 2);
  EXPECT_EQ(traytest::ReadAll(dir_ / "tbdrv/a.dll"), kDll);
  // A missing file is fetched again although its line is unchanged.
  fs::remove(dir_ / "tbdrv/a.dll");
  ASSERT_EQ(LoadPreviousIssueList("./config/issue.ini"), 0);
  Apply(Product() + changed + "\n");
  EXPECT_EQ(Gets("NOVIQ_UPD/P7/dll/a.dll", 3), 3);
}

TEST_F(IssueFilesTest, AFileThatDoesNotMatchItsDigestIsRemovedAndForgotten) {
  const std::string line = Line("/tbdrv", "00112233445566778899AABBCCDDEEFF");
  Apply(Product() + line + "\n");
  EXPECT_EQ(Gets("NOVIQ_UPD/P7/dll/a.dll", 1), 1);
  EXPECT_FALSE(fs::exists(dir_ / "tbdrv/a.dll"));
  EXPECT_TRUE(g_IssueFileList.empty());
  ASSERT_EQ(LoadPreviousIssueList("./config/issue.ini"), 0);
  // Although the old issue.ini was loaded as the previous list, the file is missing from the
  // folder, and that alone causes the second fetch.
  Apply(Product() + line + "\n");
  EXPECT_EQ(Gets("NOVIQ_UPD/P7/dll/a.dll", 2), 2);
}

// ENABLE=0 removes and 1 keeps, and a matching SNQ line overrides the product line. The ranges are
// hexadecimal: device 0x1234 lies in 1000..1FFF and is removed, but not in 2000..2FFF, where the
// ENABLE=1 of the product stays in force. ENABLE=2 or none at all leaves the file alone.
TEST_F(IssueFilesTest, ActionsByProductAndDevice) {
  struct {
    const char* what;
    std::string body;
    bool present;  // the file afterwards, starting from a present one
  } cases[] = {
      {"product keeps", Product() + "SNQ=2000..2FFF;ENABLE=0\n", true},
      {"device in range removes", Product() + "SNQ=1000..1FFF;ENABLE=0\n", false},
      {"first of two ranges removes", Product() + "SNQ=1000..1FFF;ENABLE=0\nSNQ=2000..2FFF;ENABLE=1\n", false},
      {"device in range keeps", Product("ENABLE=0") + "SNQ=1234;ENABLE=1\n", true},
      {"product removes", Product("ENABLE=0"), false},
      {"no ENABLE ends the handling", Product("X=0"), true},
      {"product stops", Product("ENABLE=2"), true},
  };
  for (const auto& c : cases) {
    ::WriteFile(dir_ / "tbdrv/a.dll", kDll);
    // The line counts as known and its file is present, so keeping it must not cause a download.
    // The count of 0 after the loop checks this.
    g_IssueFileList = {Line()};
    Apply(c.body + Line() + "\n");
    EXPECT_EQ(fs::exists(dir_ / "tbdrv/a.dll"), c.present) << c.what;
    if (!c.present) {
      EXPECT_FALSE(fs::exists(dir_ / "tbdrv")) << c.what << ": its empty folder stays";
    }
  }
  EXPECT_EQ(Gets("NOVIQ_UPD/P7/dll/a.dll", 0), 0);
}

TEST_F(IssueFilesTest, AFolderOfOneSlashIsTheInstallationFolderForTheDownloadAndTheCheck) {
  for (const char* folder : {"/", ""}) {
    fs::remove(dir_ / "a.dll");
    g_IssueFileList.clear();
    const std::string line = Line(folder);
    Apply(Product() + line + "\n");
    EXPECT_EQ(traytest::ReadAll(dir_ / "a.dll"), kDll) << folder;
    g_IssueFileList = {line};
    Apply(Product() + line + "\n");
  }
  // One fetch per round. If the check looked in another place than the download wrote to, the
  // second Apply would fetch again and the count would be 4.
  EXPECT_EQ(Gets("NOVIQ_UPD/P7/dll/a.dll", 2), 2);
}

TEST_F(IssueFilesTest, FoldersAndNamesThatLeaveTheInstallationFolderAreRefused) {
  testsupport::TempDir outside("noviq_outside_");
  ::WriteFile(outside.path() / "victim.dll", "keep");
  // Climbs out of the installation folder and down into the other temporary one. The loop adds the
  // same path with backslashes and one that takes a detour through "sub/..".
  const std::string up = "/../" + outside.path().filename().string();
  storage_->Put("NOVIQ_UPD/P7/victim.dll", "bad");
  storage_->Put("NOVIQ_UPD/P7/..\\victim.dll", "bad");
  for (const std::string& folder : {up, "\\..\\" + outside.path().filename().string(), up + "/sub/.."}) {
    Apply(Product() + FileLine("/victim.dll", folder, traytest::Md5Of("bad")) + "\n");
    // Each folder is tried twice: the line above would overwrite the file outside, this one would
    // delete it.
    Apply(Product("ENABLE=0") + FileLine("/victim.dll", folder, "x") + "\n");
    EXPECT_EQ(traytest::ReadAll(outside.path() / "victim.dll"), "keep") << folder;
  }
  ::WriteFile(dir_ / "tbdrv/keep.dll", "keep");
  // Split at the last slash, this leaves "..\victim.dll" as the name. The folder is an ordinary
  // one, so the name has to be examined too.
  Apply(Product("ENABLE=0") + FileLine("/..\\victim.dll", "/tbdrv", "x") + "\n");
  EXPECT_EQ(Gets("NOVIQ_UPD/P7/victim.dll", 0), 0);
  EXPECT_TRUE(fs::exists(dir_ / "tbdrv/keep.dll"));
}

TEST_F(IssueFilesTest, APartialDownloadCountsAsPresentWhileItIsRecorded) {
  ::WriteFile(dir_ / "tbdrv/a.dll.temp", "part");
  EXPECT_FALSE(IssueFilePresent("a.dll", "/tbdrv"));
  DownloadRecord r;
  r.SPATH = "NOVIQ_UPD/P7/dll/a.dll";
  r.LPATH = "./tbdrv/a.dll";
  r.CPATH = "";
  ASSERT_EQ(WriteDownloadMarker(r), 0);
  // The same partial file now counts, because the marker names its target. Such a download is
  // resumed from the marker and needs no second request.
  EXPECT_TRUE(IssueFilePresent("a.dll", "/tbdrv"));
}

TEST_F(IssueFilesTest, InvalidSerialNumbersAndAMissingProductStopTheIssueHandling) {
  // These serial numbers give -2, while a missing product gives -1.
  for (uint32_t sn : {0u, 0xFFFFu, 0xFFFFFFFFu}) {
    EXPECT_EQ(FetchIssueFile(sn), -2);
    EXPECT_EQ(Apply(Product() + Line() + "\n", sn), -2);
  }
  SetProduct("");
  EXPECT_EQ(FetchIssueFile(kSn), -1);
  EXPECT_EQ(Apply(Product() + Line() + "\n"), -1);
  EXPECT_FALSE(fs::exists(dir_ / "tbdrv/a.dll"));
  // Refusal comes before any request: the storage was never asked for issue.ini.
  EXPECT_EQ(storage_->AccessLog().find("issue.ini"), std::string::npos);
}

TEST_F(IssueFilesTest, TheFetchKeepsThePreviousListAndTheCopyOnDiskServesWhenOffline) {
  const std::string line = Line();
  WriteConfig("config/issue.ini", "[FUNCLIST]\nFUNC=ISSUEFILES\n[ISSUEFILES]\n" + Product() + line + "\n");
  ::WriteFile(dir_ / "tbdrv/a.dll", kDll);
  std::mutex m;
  std::condition_variable cv;
  int ready = 0;
  // The message may be posted from another thread, hence the lock around the counter. The function
  // refers to locals of this test and is taken out again below, before they go.
  SetConfigPoster([&](unsigned msg) {
    std::lock_guard<std::mutex> lock(m);
    if (msg == WM_NQ_ISSUE_READY) ++ready;
    cv.notify_all();
  });
  storage_->Stop();
  ASSERT_EQ(FetchIssueFile(kSn), 0);
  // The list was read from the copy on disk before the fetch, so the coming parse can tell old
  // lines from new ones.
  EXPECT_EQ(g_IssueFileList, std::vector<std::string>{line});
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::milliseconds(traytest::kWaitMs), [&] { return ready == 1; }));
  }
  SetConfigPoster(nullptr);
  ASSERT_TRUE(storage_->Start());
  EXPECT_EQ(ParseIssueForDevice(kSn), 0);
  ASSERT_TRUE(DrainQueue());
  // The line is unchanged and its file present, so the copy on disk leads to no download.
  EXPECT_EQ(Gets("NOVIQ_UPD/P7/dll/a.dll", 0), 0);
}

}  // namespace
