#pragma once
// Upgrades: local packages in UPD_PACKAGE/ offered by a prompt that "Later"
// puts off, the online check of the product's upgrade description, the
// package download, and the start of a package, which runs only when its
// detached signature (PACKAGE + ".sig") is the pinned signer's. Paths are
// relative to the current (installation) folder.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tray/storage_calls.h"

namespace tray {

class CVantSVRtrayDlg;

constexpr const char* kVersionKey = "SOFTWARE\\NOVIQ\\Version";
constexpr const char* kUpdKey = "SOFTWARE\\NOVIQ\\UPD";
constexpr const char* kPackageFolder = "UPD_PACKAGE";
// Online packages land here, out of the local packages' listing.
constexpr const char* kOnlinePackageFolder = "online";
constexpr const char* kUpgradeConfigFile = "noviq_upgrade.cfg";
// Public key (SubjectPublicKeyInfo PEM) of the product's package signer.
constexpr const char* kUpgradeSignerKeyFile = "config/noviq_upgrade_signer.pem";
constexpr const char* kSignatureSuffix = ".sig";

// Results of CheckOnlineUpgrade besides the download's own.
constexpr int kUpgradeNoSection = -2;
constexpr int kUpgradeKeyMissing = -3;
constexpr int kUpgradeBadVersion = -5;
constexpr int kUpgradeNotNewer = -6;

// a.b.c[.d]: (a % 1000) * 1000000 + (b % 1000) * 1000 + c % 1000, each part
// read as atoi does; *parts the number of '.'-separated parts.
int64_t VersionNumber(const std::string& text, unsigned* parts);

// Names of a folder's entries ending in "." + extension (any case), sorted.
std::vector<std::string> ListFilesByExt(const std::filesystem::path& folder, const std::string& extension);
// The package among names whose version (between the last 'V', else 'v',
// and ".exe") is the newest above installed; empty when none or when
// installed is not a version of 3 or 4 parts. *version its version text.
std::string SelectNewestPackage(const std::vector<std::string>& names, const std::string& installed,
                                std::string* version);
// The newest local package of UPD_PACKAGE/ above NOVIQInternalVer.
std::string FindUpgradePackage(std::string* version);

// 1 when the upgrade prompt is due at nowSeconds (since 1970), else 0.
int IsUpgradeDue(int64_t nowSeconds);
int IsUpgradeDue();
void ClearUpgradeReminder();
// "Later": the prompt returns after UPD_INTERVAL hours.
void PutOffUpgrade(int64_t nowSeconds);

// Each ';'-separated piece followed by CR LF.
std::string FormatReleaseNote(const std::string& text);
// A package name the description may give: a plain file name that names no
// program of the system.
bool IsPlainPackageName(const std::string& name);

// Whether signature is a valid signature of data (SHA-256, or the key's own
// scheme for Ed25519) by the key of publicKeyPem.
bool SignatureValid(const std::string& data, const std::string& signature, const std::string& publicKeyPem);
// The start rule: the package runs silently ("/S"), not waited for, only when
// PACKAGE.sig beside it is the pinned signer's signature of the very bytes
// that run. false when it was not started.
bool StartPackage(const std::filesystem::path& package);

// The product and package of the last online check.
struct OnlineUpgrade {
  std::string product;
  std::string package;
};
OnlineUpgrade& LastOnlineUpgrade();

// 0 when the description offers a version above the installed one; the
// download's non-zero result; or one of the results above. note and version
// are cut to 511 bytes.
int CheckOnlineUpgrade(const std::string& product, std::string* note, std::string* version);
// Downloads the last check's package and its signature into
// UPD_PACKAGE/online/ and starts it: 0, or -1 when it was not started.
int DownloadAndRunPackage();

// Upgrade prompt (dialog 177).
class SUBDLG_UPGRADE {
 public:
  void OnInitDialog(unsigned lang);
  // Button 1063 (and Enter).
  void OnUpgrade();
  // Button 1073 (and Escape, the close box).
  void OnLater();

  std::string newVersionText;  // static 1072
};

// About page (dialog 134).
class CSUBDLG_Version {
 public:
  explicit CSUBDLG_Version(CVantSVRtrayDlg& main) : main_(main) {}
  void OnInitDialog();
  // Button 1027; close closes the page first.
  void OnVersionCheck(const std::function<void()>& close);

  std::string packageVersion;  // static 1051

 private:
  CVantSVRtrayDlg& main_;
};

// New-version dialog (dialog 166).
class CSUBDLG_GETNEWVERSION {
 public:
  explicit CSUBDLG_GETNEWVERSION(CVantSVRtrayDlg& main) : main_(main) {}
  void OnInitDialog();
  void OnUpgrade();  // button 1063
  void OnCancel();   // button 1064
  void OnDownloadProgress(int64_t done, int64_t total);

  std::string title;    // static 1061
  std::string note;     // edit 1047
  std::string version;
  bool noteShown = true, downloadingShown = false, progressShown = false, upgradeShown = true, cancelShown = true;
  int progress = 0;  // progress bar 1071, 0 to 100
  // UpdateWindow: the controls take the state above now.
  std::function<void()> repaint;
  std::function<void()> close;

 private:
  CVantSVRtrayDlg& main_;
};

// The box of a failed check or upgrade.
void ShowUpgradeFailed(CVantSVRtrayDlg& main);

}  // namespace tray
