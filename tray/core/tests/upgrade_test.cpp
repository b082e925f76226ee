/*
 * Drives the upgrade code from reading a version number to starting a package. Plain tests cover
 * the functions that work on strings alone; a fixture serves those that touch files, registry
 * values and the storage. It makes a private folder the working folder, answers downloads from a
 * map in memory and builds the dialog on a recording host. Packages are small shell scripts that
 * write their arguments to a file, which is how a test sees that one was started. In the online
 * tests the check comes before the download, because DownloadAndRunPackage takes no arguments and
 * relies on what the check left behind.
 */
#include "tray/upgrade.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "common/registry.h"
#include "platform/registry.h"
#include "tray/main_dlg.h"
#include "tray/texts.h"
#include "tray/tray_registry.h"
#include "testsupport/test_signer.h"
#include "tray_test_util.h"

namespace {

using traytest::FakeHost;
using namespace tray;

// The listener is a temporary that ends with the return statement, so the result is the number of
// a port the system picked and this test no longer listens on.
uint16_t ClosedPort() { return platform::TcpListener::Listen(0, 1)->Port(); }

TEST(UpgradeVersion, NumbersCountThreePartsModuloAThousand) {
  struct Case {
    const char* text;
    int64_t number;
    unsigned parts;
  };
  // The first three parts weigh a million, a thousand and one: 1.2.9 gives 1000000 + 2000 + 9 =
  // 1002009. A part of 1000 wraps to 0, so 1.1000.0 equals 1.0.0. A fourth part raises the part
  // count but not the number, and an empty text counts as one part of value 0.
  const Case cases[] = {{"1.2.9", 1002009, 3}, {"1.2.10", 1002010, 3}, {"1.1000.0", 1000000, 3},
                        {"1.2.8.1", 1002008, 4}, {"2.0", 2000000, 2},  {"", 0, 1}};
  for (const Case& c : cases) {
    unsigned parts = 0;
    EXPECT_EQ(VersionNumber(c.text, &parts), c.number) << c.text;
    EXPECT_EQ(parts, c.parts) << c.text;
  }
}

TEST(UpgradeVersion, NewestPackageAboveTheInstalledVersion) {
  struct Case {
    const char* installed;
    std::vector<std::string> names;
    const char* chosen;
    const char* version;
  };
  const Case cases[] = {
      {"1.2.8", {"xV1.2.9.exe", "xV1.2.10.exe"}, "xV1.2.10.exe", "1.2.10"},
      {"1.2.8", {"xV1.2.8.exe"}, "", ""},
      {"1.2.8", {"aV1.3.0.exe", "bV1.3.0.exe"}, "aV1.3.0.exe", "1.3.0"},
      // 'v' only where no 'V' stands before ".exe"; two parts are no version.
      {"1.2.8", {"setupv1.2.9.exe", "NQV1.3.exe"}, "setupv1.2.9.exe", "1.2.9"},
      {"1.2.8", {"Vendor_v1.5.0.exe"}, "", ""},
      {"1.2.8", {"xV1.2.9.1.exe", "readme.txt"}, "xV1.2.9.1.exe", "1.2.9.1"},
      {"1.2.8.1", {"xV1.2.9.exe"}, "xV1.2.9.exe", "1.2.9"},
      {"1.2", {"xV1.2.9.exe"}, "", ""},
      {"", {"xV1.2.9.exe"}, "", ""},
  };
  for (const Case& c : cases) {
    std::string version;
    // When nothing is chosen, both the name and the version must come back empty. The message
    // reads names[0], so a case needs at least one name.
    EXPECT_EQ(SelectNewestPackage(c.names, c.installed, &version), c.chosen) << c.installed << " " << c.names[0];
    EXPECT_EQ(version, c.version) << c.names[0];
  }
}

TEST(UpgradeNames, OnlyPlainNamesOfNoProgramOfOursArePackages) {
  // "NOVIQTray2.exe" passes because a program's name is matched whole, not as a prefix.
  for (const char* good : {"NOVIQ_SetupV1.3.0.exe", "pkg v2.exe", "NOVIQTray2.exe"}) EXPECT_TRUE(IsPlainPackageName(good)) << good;
  // Refused are empty and dot names, anything with a slash, backslash, colon or control character,
  // and the names of the product's own programs. Those match in any letter case and with or
  // without an extension, as "noviqtray.EXE" and "NOVIQVaru" show.
  for (const char* bad : {"", ".", "..", "..\\NOVIQTray.exe", "../x.exe", "a/b.exe", "C:x.exe", "NOVIQService.exe",
                          "noviqtray.EXE", "NOVIQVaru", "nqbridge.exe", "FeatureExtraction.cmd", "x\n.exe"})
    EXPECT_FALSE(IsPlainPackageName(bad)) << bad;
}

TEST(UpgradeNote, EachPieceBecomesALine) {
  // The line end follows a piece rather than separating two, so the last piece has one too.
  EXPECT_EQ(FormatReleaseNote("a;b"), "a\r\nb\r\n");
  EXPECT_EQ(FormatReleaseNote("one"), "one\r\n");
}

using testsupport::TestSigner;

// An installation folder as the working folder, with the registry values of
// the version key and the pinned signer.
class UpgradeTest : public traytest::TrayTest {
 protected:
  void SetUp() override {
    TrayTest::SetUp();
    // The working folder belongs to the whole process, so the old one is kept for TearDown to put
    // back; otherwise the next test would start in this one's folder.
    oldCwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    // This pins the fixture's signer: a signature made by another TestSigner must then be refused.
    WriteFile(dir_ / kUpgradeSignerKeyFile, signer.PublicPem());
    SetVersion("NOVIQInternalVer", "1.2.8");
    SetVersion("Product", "NQP1");
    // Plays the storage from `objects`. The key is logged before the lookup, so failed requests
    // count in `downloads` too. An unknown key yields 7, a code that OnlineCheckResults expects to
    // get back unchanged. The lambda holds `this`, so it must be removed before the fixture goes.
    Storage().download = [this](const std::string& key, const std::string& local) {
      downloads.push_back(key);
      auto it = objects.find(key);
      if (it == objects.end()) return 7;
      WriteFile(local, it->second);
      return 0;
    };
    ClientEnv env;
    // Nothing of this test listens on these ports, so the dialog works without a service behind
    // it.
    env.ports = {ClosedPort(), ClosedPort(), ClosedPort()};
    env.activeSession = [] { return DWORD{1}; };
    client = std::make_unique<TrayTcpClient>(env);
    dlg = std::make_unique<CVantSVRtrayDlg>(host, *client, kLangEnglish);
  }
  // The storage hook goes first because it points into this fixture, and the last online result is
  // cleared because it outlives a test. The dialog was built on the client and is destroyed before
  // it; the host, a plain member, outlives both.
  void TearDown() override {
    ResetStorage();
    LastOnlineUpgrade() = OnlineUpgrade{};
    dlg.reset();
    client.reset();
    std::filesystem::current_path(oldCwd_);
    TrayTest::TearDown();
  }
  static void SetVersion(const char* name, const std::string& text) {
    // The length leaves out the terminating zero, so an empty text is written as a value of length
    // 0.
    trayreg::RegWriteString(HKEY_LOCAL_MACHINE, kVersionKey, name, text.c_str(), static_cast<DWORD>(text.size()));
  }
  // False means the value could not be read, which lets tests tell a removed value from an empty
  // one; `text` is then left as it was.
  static bool VersionValue(const char* name, std::string* text) {
    char buffer[256] = {};
    if (trayreg::RegReadString(HKEY_LOCAL_MACHINE, kVersionKey, name, buffer, sizeof buffer, nullptr) != ERROR_SUCCESS)
      return false;
    *text = buffer;
    return true;
  }
  static std::string Packagename() {
    // The read's result is not looked at: with no value recorded, the zeroed buffer is what makes
    // the answer an empty string.
    char buffer[256] = {};
    trayreg::RegReadString(HKEY_LOCAL_MACHINE, kUpdKey, "Packagename", buffer, sizeof buffer, nullptr);
    return buffer;
  }
  // A package that records its arguments in ran_<tag>.txt of the working folder.
  std::string PackageBytes(const std::string& tag) const {
    // The shell joins the arguments with spaces and echo ends the line, so a start with the single
    // argument /S leaves "/S\n". The quotes around the path let it hold spaces.
    return "#!/bin/sh\necho \"$*\" > '" + (dir_ / ("ran_" + tag + ".txt")).string() + "'\n";
  }
  void WritePackage(const fs::path& file, const std::string& bytes) {
    WriteFile(file, bytes);
    // The script is run as a program, so its owner needs the execute permission, which a plain
    // write does not promise.
    fs::permissions(file, fs::perms::owner_all);
  }
  // Nothing was started (a start is reported before it returns).
  bool NotRan(const std::string& tag) const { return !fs::exists(dir_ / ("ran_" + tag + ".txt")); }
  // Waits for a started package's record.
  std::string Ran(const std::string& tag) {
    const fs::path f = dir_ / ("ran_" + tag + ".txt");
    // The shell creates the file before echo fills it, so waiting for its existence alone could
    // read an empty record.
    WaitFor([&] { return fs::exists(f) && !ReadFile(f).empty(); });
    return fs::exists(f) ? ReadFile(f) : std::string();
  }
  // The section name has to match the Product value set in SetUp, since the check looks for its
  // keys there.
  std::string Cfg(const std::string& body) const { return "[NQP1]\n" + body; }

  std::filesystem::path oldCwd_;
  TestSigner signer;
  // Storage key to file content; a key left out acts as a failed download.
  std::map<std::string, std::string> objects;
  std::vector<std::string> downloads;
  FakeHost host;
  std::unique_ptr<TrayTcpClient> client;
  std::unique_ptr<CVantSVRtrayDlg> dlg;
};

TEST_F(UpgradeTest, LocalPackagesAreListedFromThePackageFolderOnly) {
  WriteFile(dir_ / "UPD_PACKAGE" / "xV1.2.9.exe", "a");
  WriteFile(dir_ / "UPD_PACKAGE" / "xV1.2.10.EXE", "a");
  WriteFile(dir_ / "UPD_PACKAGE" / "online" / "xV1.4.0.exe", "a");
  // The extension matches in any letter case, the names come sorted as text ('1' before '9'), and
  // the "online" subfolder is not entered. Were it searched, its 1.4.0 would win below.
  EXPECT_EQ(ListFilesByExt(dir_ / "UPD_PACKAGE", "exe"), (std::vector<std::string>{"xV1.2.10.EXE", "xV1.2.9.exe"}));
  std::string version;
  // The upper-case name is listed but holds no ".exe" to read a version from.
  EXPECT_EQ(FindUpgradePackage(&version), "xV1.2.9.exe");
  EXPECT_EQ(version, "1.2.9");
}

TEST_F(UpgradeTest, PromptIsDueForAPackageOrAfterTheIntervalThatLaterStarted) {
  const int64_t t = 1800000000;
  // No reminder and no package: nothing to prompt for.
  EXPECT_EQ(IsUpgradeDue(t), 0);
  WriteFile(dir_ / "UPD_PACKAGE" / "xV1.2.9.exe", "a");
  EXPECT_EQ(IsUpgradeDue(t), 1);
  PutOffUpgrade(t);
  std::string text;
  // Putting off does not write the interval; the next due check finds it missing and stores the
  // default of 24.
  EXPECT_FALSE(VersionValue("UPD_INTERVAL", &text));
  // The interval is in hours: 24 * 3600 = 86400 seconds. One second less is not due, and the exact
  // end already is.
  EXPECT_EQ(IsUpgradeDue(t + 86399), 0);
  ASSERT_TRUE(VersionValue("UPD_INTERVAL", &text));
  EXPECT_EQ(text, "24");
  EXPECT_EQ(IsUpgradeDue(t + 86400), 1);
  // With the reminder set the package is not looked for.
  fs::remove(dir_ / "UPD_PACKAGE" / "xV1.2.9.exe");
  EXPECT_EQ(IsUpgradeDue(t + 86400), 1);
  // An interval that is already there is respected: 2 * 3600 = 7200 seconds.
  SetVersion("UPD_INTERVAL", "2");
  EXPECT_EQ(IsUpgradeDue(t + 7199), 0);
  EXPECT_EQ(IsUpgradeDue(t + 7200), 1);
  ClearUpgradeReminder();
  EXPECT_FALSE(VersionValue("UPD_CHECK", &text));
  EXPECT_FALSE(VersionValue("UPD_START", &text));
  // With the reminder gone the answer depends on the package folder again, and its package was
  // removed above.
  EXPECT_EQ(IsUpgradeDue(t + 7200), 0);
}

TEST_F(UpgradeTest, APackageStartsSilentlyOnlyWithThePinnedSignersSignatureOfItsBytes) {
  TestSigner other;
  struct Case {
    const char* name;
    bool sign, otherSigner, damage, started;
  };
  const Case cases[] = {{"good", true, false, false, true},
                        {"missing", false, false, false, false},
                        {"wrongsigner", true, true, false, false},
                        {"damaged", true, false, true, false}};
  for (const Case& c : cases) {
    const fs::path package = dir_ / "UPD_PACKAGE" / (std::string(c.name) + "V1.3.0.exe");
    const std::string bytes = PackageBytes(c.name);
    // The signature is made over the undamaged bytes, so the extra line leaves a genuine signature
    // that no longer fits the file.
    WritePackage(package, c.damage ? bytes + "rm -rf /tmp/nothing\n" : bytes);
    if (c.sign) WriteFile(package.string() + ".sig", (c.otherSigner ? other : signer).Sign(bytes));
    EXPECT_EQ(StartPackage(package), c.started) << c.name;
    if (c.started) {
      EXPECT_EQ(Ran(c.name), "/S\n") << c.name;
    } else {
      EXPECT_TRUE(NotRan(c.name)) << c.name;
    }
  }
  // Without the signer's key nothing runs.
  fs::remove(dir_ / kUpgradeSignerKeyFile);
  // This package is correctly signed and was started in the loop, so the missing key file alone
  // accounts for the refusal.
  EXPECT_FALSE(StartPackage(dir_ / "UPD_PACKAGE" / "goodV1.3.0.exe"));
}

TEST_F(UpgradeTest, PromptUpgradeRecordsAndStartsTheNewestLocalPackage) {
  // A reminder is set beforehand so that the last check can show that upgrading clears it.
  PutOffUpgrade(1800000000);
  const std::string bytes = PackageBytes("local");
  WritePackage(dir_ / "UPD_PACKAGE" / "xV1.2.9.exe", bytes);
  WriteFile(dir_ / "UPD_PACKAGE" / "xV1.2.9.exe.sig", signer.Sign(bytes));
  SUBDLG_UPGRADE prompt;
  prompt.OnInitDialog(kLangEnglish);
  EXPECT_EQ(prompt.newVersionText, "New version -V1.2.9");
  prompt.OnInitDialog(kLangChinese);
  EXPECT_EQ(prompt.newVersionText, "   发现新版本-V1.2.9");
  prompt.OnUpgrade();
  EXPECT_EQ(Ran("local"), "/S\n");
  // The recorded path is relative and uses backslashes, whatever separator the file system here
  // uses.
  EXPECT_EQ(Packagename(), ".\\UPD_PACKAGE\\xV1.2.9.exe");
  std::string text;
  EXPECT_FALSE(VersionValue("UPD_CHECK", &text));
}

TEST_F(UpgradeTest, OnlineCheckResults) {
  struct Case {
    const char* name;
    const char* cfg;  // null: not in the storage
    const char* installed;
    int result;
    const char* version;
    const char* note;
  };
  // 7 is the storage's own code. Then -2 means no section for the product, -3 a missing key, -5 an
  // installed or offered version without exactly three parts, and -6 an offer that is not newer.
  // The version is handed out from -5 on, the note on success. A priority of 0 does not hold back
  // the newer version.
  const Case cases[] = {
      {"not downloaded", nullptr, "1.2.8", 7, "", ""},
      {"no section", "[OTHER]\nVERSION=1.2.9\n", "1.2.8", -2, "", ""},
      // A section that is there but holds no key lacks the keys, like one without PACKAGE.
      {"empty section", "", "1.2.8", -3, "", ""},
      {"section ended at once", "[OTHER]\nUPDATE_PRIO=1\nVERSION=1.2.9\nPACKAGE=p.exe\n", "1.2.8", -3, "", ""},
      {"no package", "UPDATE_PRIO=1\nVERSION=1.2.9\n", "1.2.8", -3, "", ""},
      {"four parts installed", "UPDATE_PRIO=1\nVERSION=1.2.9\nPACKAGE=p.exe\n", "1.2.8.1", -5, "1.2.9", ""},
      {"two parts offered", "UPDATE_PRIO=1\nVERSION=1.3\nPACKAGE=p.exe\n", "1.2.8", -5, "1.3", ""},
      {"equal", "UPDATE_PRIO=1\nVERSION=1.2.8\nPACKAGE=p.exe\n", "1.2.8", -6, "1.2.8", ""},
      {"newer", "UPDATE_PRIO=0\nVERSION=1.2.10\nPACKAGE=p.exe\nRELEASE_NOTE=a;b\n", "1.2.9", 0, "1.2.10",
       "a\r\nb\r\n"},
  };
  for (const Case& c : cases) {
    objects.clear();
    // The "no section" text goes in without the product's heading. One side is made a std::string
    // because comparing two char pointers would compare addresses.
    if (c.cfg) objects["NOVIQ_UPD/NQP1/noviq_upgrade.cfg"] = c.name == std::string("no section") ? c.cfg : Cfg(c.cfg);
    SetVersion("NOVIQInternalVer", c.installed);
    std::string note, version;
    EXPECT_EQ(CheckOnlineUpgrade("NQP1", &note, &version), c.result) << c.name;
    EXPECT_EQ(version, c.version) << c.name;
    EXPECT_EQ(note, c.note) << c.name;
    // The fetched description must be gone after failures as well as after success.
    EXPECT_FALSE(fs::exists(dir_ / "noviq_upgrade.cfg")) << c.name;
  }
}

TEST_F(UpgradeTest, OnlinePackageIsDownloadedBesideItsSignatureAndStartedWhenSigned) {
  const std::string bytes = PackageBytes("online");
  objects["NOVIQ_UPD/NQP1/noviq_upgrade.cfg"] = Cfg("UPDATE_PRIO=1\nVERSION=1.3.0\nPACKAGE=NQ_SetupV1.3.0.exe\n");
  objects["NOVIQ_UPD/NQP1/NQ_SetupV1.3.0.exe"] = bytes;
  std::string note, version;
  ASSERT_EQ(CheckOnlineUpgrade("NQP1", &note, &version), 0);
  const fs::path online = dir_ / "UPD_PACKAGE" / "online";
  const fs::path package = online / "NQ_SetupV1.3.0.exe";
  // Unsigned, or signed by another: downloaded, refused and removed again.
  TestSigner other;
  // The first round has no signature in the storage, the second a valid one from the wrong signer.
  // One check serves all three attempts, since its result stays stored.
  for (const char* signedBy : {"nobody", "another signer"}) {
    if (signedBy == std::string("another signer")) objects["NOVIQ_UPD/NQP1/NQ_SetupV1.3.0.exe.sig"] = other.Sign(bytes);
    downloads.clear();
    EXPECT_EQ(DownloadAndRunPackage(), -1) << signedBy;
    // The package and its signature are requested, even when the signature is not there.
    EXPECT_EQ(downloads.size(), 2u) << signedBy;
    EXPECT_TRUE(NotRan("online")) << signedBy;
    EXPECT_TRUE(fs::is_empty(online)) << signedBy;
  }
  objects["NOVIQ_UPD/NQP1/NQ_SetupV1.3.0.exe.sig"] = signer.Sign(bytes);
  EXPECT_EQ(DownloadAndRunPackage(), 0);
  EXPECT_EQ(Ran("online"), "/S\n");
  EXPECT_EQ(Packagename(), ".\\UPD_PACKAGE\\online\\NQ_SetupV1.3.0.exe");
  // The signature file is needed just for the check and does not stay behind after a start.
  EXPECT_FALSE(fs::exists(package.string() + ".sig"));
}

TEST_F(UpgradeTest, PackageNamesThatLeaveTheFolderOrNameOurProgramsAreNotDownloaded) {
  for (const char* name : {"..\\NOVIQTray.exe", "../../x.exe", "NOVIQService.exe", ""}) {
    downloads.clear();
    objects["NOVIQ_UPD/NQP1/noviq_upgrade.cfg"] = Cfg(std::string("UPDATE_PRIO=1\nVERSION=1.3.0\nPACKAGE=") + name + "\n");
    std::string note, version;
    // The result is not asserted; what counts is that the run afterwards refuses the name.
    CheckOnlineUpgrade("NQP1", &note, &version);
    EXPECT_EQ(DownloadAndRunPackage(), -1) << name;
    // One request in total means the name is turned down before the package or its signature is
    // asked for.
    EXPECT_EQ(downloads.size(), 1u) << name;  // the description only
    EXPECT_EQ(Packagename(), "") << name;
  }
}

TEST_F(UpgradeTest, VersionCheckOffersANewVersionSaysLatestOrThatTheCheckFailed) {
  struct Case {
    const char* name;
    const char* product;
    const char* cfg;
    std::vector<Page> pages;
    bool failedBox;
  };
  const Case cases[] = {
      {"newer", "NQP1", "UPDATE_PRIO=1\nVERSION=1.3.0\nPACKAGE=p.exe\n", {Page::NewVersion}, false},
      {"same", "NQP1", "UPDATE_PRIO=1\nVERSION=1.2.8\nPACKAGE=p.exe\n", {Page::NewestVersion}, false},
      {"no description", "NQP1", nullptr, {}, true},
      {"keys missing", "NQP1", "VERSION=1.3.0\n", {}, true},
      {"no product", "", nullptr, {}, true},
  };
  for (const Case& c : cases) {
    objects.clear();
    // The host is shared by all cases, so its records must be emptied or earlier pages and boxes
    // would be counted again.
    host.pages.clear();
    host.boxes.clear();
    SetVersion("Product", c.product);
    if (c.cfg) objects["NOVIQ_UPD/NQP1/noviq_upgrade.cfg"] = Cfg(c.cfg);
    CSUBDLG_Version about(*dlg);
    int closed = 0;
    about.OnVersionCheck([&] { ++closed; });
    // The callback that closes the dialog runs exactly once, on failure too.
    EXPECT_EQ(closed, 1) << c.name;
    EXPECT_EQ(host.pages, c.pages) << c.name;
    const std::vector<std::pair<std::string, std::string>> box = {{"Upgrade failed!", " "}};
    EXPECT_EQ(host.boxes, c.failedBox ? box : decltype(box){}) << c.name;
  }
}

TEST_F(UpgradeTest, NewVersionDialogShowsTheNoteDownloadsAndRestoresItsButtonsOnFailure) {
  SetVersion("NOVIQPackageVer", "1.2.8");
  objects["NOVIQ_UPD/NQP1/noviq_upgrade.cfg"] =
      Cfg("UPDATE_PRIO=1\nVERSION=1.3.0\nPACKAGE=NQ_SetupV1.3.0.exe\nRELEASE_NOTE=Faster;Fixes\n");
  CSUBDLG_GETNEWVERSION page(*dlg);
  std::vector<int> painted;
  int closed = 0;
  // Noting the progress at each repaint keeps the steps in between, which the final value would
  // hide.
  page.repaint = [&] { painted.push_back(page.progress); };
  page.close = [&] { ++closed; };
  // No check was made before this, so the title and note come from one the page makes itself.
  page.OnInitDialog();
  EXPECT_EQ(page.title, "New version -V1.3.0");
  EXPECT_EQ(page.note, "Release note:\r\nFaster\r\nFixes\r\n");
  EXPECT_TRUE(page.noteShown);
  EXPECT_FALSE(page.progressShown);

  // The package is missing from the storage: the failed box, buttons back.
  page.OnUpgrade();
  EXPECT_EQ(host.boxes, (std::vector<std::pair<std::string, std::string>>{{"Upgrade failed!", " "}}));
  EXPECT_TRUE(page.upgradeShown && page.cancelShown);
  EXPECT_FALSE(page.progressShown || page.downloadingShown);
  EXPECT_EQ(closed, 0);

  // The library's progress reaches the bar; nonsense is ignored.
  page.OnDownloadProgress(50, 200);
  // 50 of 200 is 25 percent. Below, a count beyond the total and a total of 0, which cannot be
  // divided by, leave the bar at 25.
  EXPECT_EQ(page.progress, 25);
  page.OnDownloadProgress(300, 200);
  page.OnDownloadProgress(5, 0);
  EXPECT_EQ(page.progress, 25);

  const std::string bytes = PackageBytes("dialog");
  objects["NOVIQ_UPD/NQP1/NQ_SetupV1.3.0.exe"] = bytes;
  objects["NOVIQ_UPD/NQP1/NQ_SetupV1.3.0.exe.sig"] = signer.Sign(bytes);
  // Drops the paints of the failed attempt, so that front() is the first step of the second one:
  // it starts at 5 and ends at 100.
  painted.clear();
  page.OnUpgrade();
  EXPECT_EQ(Ran("dialog"), "/S\n");
  EXPECT_EQ(painted.front(), 5);
  EXPECT_EQ(painted.back(), 100);
  EXPECT_EQ(closed, 1);
}

}  // namespace
