/*
 * Finds, checks and starts installer packages and backs the dialogs that offer them. The local
 * path picks the newest package by file name from the package folder. The online path first runs
 * CheckOnlineUpgrade, which leaves product and package name in LastOnlineUpgrade, and
 * DownloadAndRunPackage then works from that shared record, so the order matters. Both paths end
 * in StartPackage, which starts a program only after its signature verifies. Registry values
 * supply the installed version and say whether and since when the upgrade was put off.
 */
#include "tray/upgrade.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <system_error>

#include "common/ini.h"
#include "common/log.h"
#include "common/text.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "tray/main_dlg.h"
#include "tray/texts.h"
#include "tray/tray_registry.h"

namespace tray {

namespace fs = std::filesystem;

namespace {

// Installers above this size are not read.
constexpr std::size_t kMaxPackageBytes = std::size_t{1} << 30;
// Bounds the signer's key file as well as the signature file.
constexpr std::size_t kMaxSignatureBytes = 64 * 1024;
// Counted in bytes, and applied to the offered version as well as to the formatted note.
constexpr std::size_t kNoteLimit = 511;

// atoi, bounded to int, widened for the sums it enters.
long long AtoI(const std::string& text) { return AtoiSaturated(text); }

// There is at least one part: an empty text gives one empty part, and "a;" gives "a" and an empty
// one. VersionNumber therefore counts one part for an empty version.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A missing value and an empty one both come back as an empty string; where the difference
// matters, VersionValuePresent is used. size must be above 0.
std::string ReadVersionValue(const char* name, DWORD size) {
  std::vector<char> buffer(size, '\0');
  if (trayreg::RegReadString(HKEY_LOCAL_MACHINE, kVersionKey, name, buffer.data(), size, nullptr) != ERROR_SUCCESS)
    return {};
  return buffer.data();
}

// An empty value still counts as present. When the read fails, *value keeps what it had.
bool VersionValuePresent(const char* name, std::string* value) {
  char buffer[1024] = {};
  if (trayreg::RegReadString(HKEY_LOCAL_MACHINE, kVersionKey, name, buffer, sizeof buffer, nullptr) != ERROR_SUCCESS)
    return false;
  *value = buffer;
  return true;
}

void WriteVersionValue(const char* name, const std::string& text) {
  trayreg::RegWriteString(HKEY_LOCAL_MACHINE, kVersionKey, name, text.c_str(), static_cast<DWORD>(text.size()));
}

void SetPackagename(const std::string& path) {
  trayreg::RegWriteString(HKEY_LOCAL_MACHINE, kUpdKey, "Packagename", path.c_str(), static_cast<DWORD>(path.size()));
}

bool ReadSmallFile(const fs::path& file, std::size_t limit, std::string* out) {
  std::error_code ec;
  // The size is checked before anything is read. On an error file_size returns the largest
  // possible number, so a failure is refused like an oversized file.
  if (!fs::is_regular_file(file, ec) || fs::file_size(file, ec) > limit || ec) return false;
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

std::string Cut(const std::string& text, std::size_t limit) { return text.size() > limit ? text.substr(0, limit) : text; }

// Lets unique_ptr free the OpenSSL object on each early return in SignatureValid.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

// Packs the first three parts into one comparable number, each taken modulo 1000: "2.13.4" gives
// 2013004. Missing parts count as 0, and a fourth part is counted in *parts but does not weigh in
// the number. Callers use *parts to refuse texts of the wrong shape.
int64_t VersionNumber(const std::string& text, unsigned* parts) {
  const std::vector<std::string> p = Split(text, '.');
  if (parts) *parts = static_cast<unsigned>(p.size());
  auto part = [&](std::size_t i) { return i < p.size() ? AtoI(p[i]) % 1000 : 0; };
  return part(0) * 1000000 + part(1) * 1000 + part(2);
}

std::vector<std::string> ListFilesByExt(const fs::path& folder, const std::string& extension) {
  std::vector<std::string> names;
  // The dot belongs to the suffix, so "exe" does not match a name that merely ends in those
  // letters. An empty extension matches every name.
  const std::string suffix = Lower(extension.empty() ? std::string() : "." + extension);
  std::error_code ec;
  // The error code overloads keep a missing folder from throwing; it yields an empty list.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() >= suffix.size() && Lower(name.substr(name.size() - suffix.size())) == suffix)
      names.push_back(name);
  }
  // Directory order is unspecified. Sorting fixes which of two packages with the same version
  // wins, since SelectNewestPackage keeps the first.
  std::sort(names.begin(), names.end());
  return names;
}

std::string SelectNewestPackage(const std::vector<std::string>& names, const std::string& installed,
                                std::string* version) {
  unsigned parts = 0;
  int64_t best = VersionNumber(installed, &parts);
  // Without a usable installed version there is nothing to compare with, so no package is chosen.
  if (installed.empty() || (parts != 3 && parts != 4)) return {};
  std::string chosen;
  for (const std::string& name : names) {
    const std::size_t exe = name.find(".exe");
    if (exe == std::string::npos) continue;
    // The version is the text between the last V before ".exe" and ".exe" itself:
    // "Setup_V2.5.1.exe" gives "2.5.1". A lowercase v is looked for only when no capital one
    // precedes the extension.
    std::size_t mark = name.rfind('V', exe);
    if (mark == std::string::npos) mark = name.rfind('v', exe);
    if (mark == std::string::npos) continue;
    const std::string text = name.substr(mark + 1, exe - mark - 1);
    const int64_t number = VersionNumber(text, &parts);
    if (parts != 3 && parts != 4) continue;
    // best starts at the installed version, so only a strictly newer package is taken. If none is,
    // *version stays untouched.
    if (number > best) {
      best = number;
      chosen = name;
      if (version) *version = text;
    }
  }
  return chosen;
}

std::string FindUpgradePackage(std::string* version) {
  return SelectNewestPackage(ListFilesByExt(fs::path(kPackageFolder), "exe"), ReadVersionValue("NOVIQInternalVer", 1024),
                             version);
}

// Without UPD_CHECK nothing was put off, and the upgrade is due as soon as the folder holds a
// newer package. With it, only the waiting time counts and the folder is not looked at.
int IsUpgradeDue(int64_t nowSeconds) {
  std::string check, start, interval;
  if (!VersionValuePresent("UPD_CHECK", &check)) return FindUpgradePackage(nullptr).size() >= 2 ? 1 : 0;
  if (!VersionValuePresent("UPD_START", &start)) return 0;
  if (!VersionValuePresent("UPD_INTERVAL", &interval)) {
    interval = "24";
    WriteVersionValue("UPD_INTERVAL", interval);
  }
  // UPD_START is in seconds and UPD_INTERVAL in hours: a start of 1000000 with interval 24 is due
  // from 1086400 on.
  return nowSeconds >= AtoI(start) + AtoI(interval) * 3600 ? 1 : 0;
}

int IsUpgradeDue() { return IsUpgradeDue(platform::UtcMilliseconds() / 1000); }

// Removing UPD_CHECK returns IsUpgradeDue to its folder test. UPD_INTERVAL stays, so a chosen
// interval survives for the next postponement.
void ClearUpgradeReminder() {
  platform::RegKey key;
  if (key.Open(HKEY_LOCAL_MACHINE, kVersionKey) != ERROR_SUCCESS) return;
  key.DeleteValue("UPD_START");
  key.DeleteValue("UPD_CHECK");
}

// Both values are needed: UPD_CHECK switches IsUpgradeDue to the timed test, and UPD_START is
// where its wait begins.
void PutOffUpgrade(int64_t nowSeconds) {
  WriteVersionValue("UPD_CHECK", "0");
  WriteVersionValue("UPD_START", std::to_string(nowSeconds));
}

// Semicolons mark the line ends in the description. Each piece gets its own CR LF, the last
// included: "a;b" becomes two complete lines.
std::string FormatReleaseNote(const std::string& text) {
  std::string out;
  for (const std::string& piece : Split(text, ';')) out += piece + "\r\n";
  return out;
}

// Accepts a bare file name only. Separators, colons and control characters are refused, so that
// joining the name to a folder adds just one component.
bool IsPlainPackageName(const std::string& name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  // Never a file of the system's own programs, with or without ".exe".
  static const char* const kPrograms[] = {"noviqservice", "noviqtray", "noviqvaru", "noviqstarter", "nqbridge",
                                          "vidreg", "noviqettqeyetrack", "noviqetdualcamera_medical",
                                          "noviqettalvaneudp", "noviqetopalis", "featureextraction"};
  // The comparison ignores case and a trailing extension: "NOVIQTray.EXE" is reduced to
  // "noviqtray" and refused.
  std::string base = Lower(name);
  for (const char* ext : {".exe", ".cmd"}) {
    const std::size_t n = std::char_traits<char>::length(ext);
    if (base.size() > n && base.compare(base.size() - n, n, ext) == 0) base.erase(base.size() - n);
  }
  for (const char* program : kPrograms) {
    if (base == program) return false;
  }
  return true;
}

// Any failure along the way, such as an unreadable key or a failed allocation, counts as an
// invalid signature.
bool SignatureValid(const std::string& data, const std::string& signature, const std::string& publicKeyPem) {
  if (signature.empty() || publicKeyPem.empty()) return false;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(publicKeyPem.data(), static_cast<int>(publicKeyPem.size())),
                                                 &BIO_free);
  if (!bio) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  const int type = EVP_PKEY_id(key.get());
  // Ed25519 and Ed448 do their own hashing and require a null digest here; other key types are
  // verified over SHA-256.
  const EVP_MD* md = (type == EVP_PKEY_ED25519 || type == EVP_PKEY_ED448) ? nullptr : EVP_sha256();
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key.get()) != 1) return false;
  // OpenSSL returns 1 for a match, 0 for a mismatch and possibly a negative number for other
  // errors. Only the comparison with 1 keeps an error from passing as success.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

bool StartPackage(const fs::path& package) {
  DWORD error = 0;
  // The bytes verified below and the program started afterwards come from this one object; the
  // package file is not opened a second time here.
  std::unique_ptr<platform::SealedProgram> program = platform::SealedProgram::Load(package, kMaxPackageBytes, &error);
  if (!program) {
    LogPrint(1, "Package %s cannot be read (%lu).\n", package.string().c_str(), static_cast<unsigned long>(error));
    return false;
  }
  std::string signature, signer;
  fs::path signatureFile = package;
  // += appends to the file name itself, so the signature is looked for beside the package; / would
  // add a path component.
  signatureFile += kSignatureSuffix;
  if (!ReadSmallFile(signatureFile, kMaxSignatureBytes, &signature) ||
      !ReadSmallFile(kUpgradeSignerKeyFile, kMaxSignatureBytes, &signer) ||
      !SignatureValid(program->Bytes(), signature, signer)) {
    LogPrint(1, "Package %s has no valid signature, not started.\n", package.string().c_str());
    return false;
  }
  if (!program->Start({"/S"}, {}, &error)) {
    LogPrint(1, "Package %s not started (%lu).\n", package.string().c_str(), static_cast<unsigned long>(error));
    return false;
  }
  LogPrint(1, "Package %s started.\n", package.string().c_str());
  return true;
}

// One record for the whole process, handed out by reference: what CheckOnlineUpgrade writes is
// what DownloadAndRunPackage later reads.
OnlineUpgrade& LastOnlineUpgrade() {
  static OnlineUpgrade last;
  return last;
}

int CheckOnlineUpgrade(const std::string& product, std::string* note, std::string* version) {
  OnlineUpgrade& last = LastOnlineUpgrade();
  last.product = product;
  const std::string local = std::string("./") + kUpgradeConfigFile;
  const int result = Storage().download("NOVIQ_UPD/" + product + "/" + kUpgradeConfigFile, local);
  // Storage errors are passed on unchanged, so callers must treat any code they do not know as a
  // failed check.
  if (result != 0) return result;
  std::map<std::string, std::string> entries;
  bool found = false;
  const bool read = ReadIniSection(local, entries, product, &found);
  std::error_code ec;
  fs::remove(local, ec);
  // A section that is there but empty lacks its keys (below).
  if (!read || !found) return kUpgradeNoSection;
  if (!entries.count("UPDATE_PRIO") || !entries.count("VERSION") || !entries.count("PACKAGE")) return kUpgradeKeyMissing;
  const std::string offered = entries["VERSION"];
  // Set before the versions are compared, so the caller can receive a version together with a
  // nonzero result. Having a version alone does not mean there is an upgrade.
  if (version) *version = Cut(offered, kNoteLimit);
  last.package = entries["PACKAGE"];
  // The note is optional, and without the key *note is untouched. The cut comes after formatting,
  // so the added line ends count towards the limit.
  if (entries.count("RELEASE_NOTE") && note) *note = Cut(FormatReleaseNote(entries["RELEASE_NOTE"]), kNoteLimit);
  const std::string installed = ReadVersionValue("NOVIQInternalVer", 1024);
  unsigned installedParts = 0, offeredParts = 0;
  const int64_t installedNumber = VersionNumber(installed, &installedParts);
  const int64_t offeredNumber = VersionNumber(offered, &offeredParts);
  if (installed.empty() || installedParts != 3 || offeredParts != 3) return kUpgradeBadVersion;
  return installedNumber < offeredNumber ? 0 : kUpgradeNotNewer;
}

// Fetches the package named by the last check together with its signature, then starts it. Returns
// 0 only if the installer was started; without an earlier check the package name is empty and the
// result is -1.
int DownloadAndRunPackage() {
  const OnlineUpgrade& last = LastOnlineUpgrade();
  if (last.package.empty()) return -1;
  // The description is not signed: its name must not reach outside the
  // online folder nor stand for one of our programs.
  if (!IsPlainPackageName(last.package)) {
    LogPrint(1, "Package name [%s] refused.\n", last.package.c_str());
    return -1;
  }
  const fs::path folder = fs::path(kPackageFolder) / kOnlinePackageFolder;
  std::error_code ec;
  fs::create_directories(folder, ec);
  const fs::path package = folder / last.package;
  fs::path signature = package;
  signature += kSignatureSuffix;
  // A signature left from an earlier download must not vouch for this one.
  fs::remove(signature, ec);
  const std::string key = "NOVIQ_UPD/" + last.product + "/" + last.package;
  if (Storage().download(key, package.string()) != 0) return -1;
  // A missing signature leaves the package unstarted below.
  Storage().download(key + kSignatureSuffix, signature.string());
  // Recorded before the start, so the path is already in the registry when the installer runs.
  SetPackagename(std::string(".\\") + kPackageFolder + "\\" + kOnlinePackageFolder + "\\" + last.package);
  platform::SleepMs(200);
  const bool started = StartPackage(package);
  fs::remove(signature, ec);
  // A refused package must not stay where packages are started from.
  if (!started) fs::remove(package, ec);
  return started ? 0 : -1;
}

void SUBDLG_UPGRADE::OnInitDialog(unsigned lang) {
  std::string version;
  // With no newer package the version stays empty and the label shows its fixed text alone.
  FindUpgradePackage(&version);
  newVersionText = std::string(TrayText(Text::UpgradeNewVersion, lang)) + version;
}

void SUBDLG_UPGRADE::OnUpgrade() {
  // The folder is searched again, since its contents may have changed while the dialog was open.
  const std::string name = FindUpgradePackage(nullptr);
  // Done before the name is tested, so the postponement ends even when no package is left.
  ClearUpgradeReminder();
  if (name.size() < 2) return;
  SetPackagename(std::string(".\\") + kPackageFolder + "\\" + name);
  platform::SleepMs(200);
  StartPackage(fs::path(kPackageFolder) / name);
}

void SUBDLG_UPGRADE::OnLater() { PutOffUpgrade(platform::UtcMilliseconds() / 1000); }

void ShowUpgradeFailed(CVantSVRtrayDlg& main) {
  const unsigned primary = PrimaryLanguage(main.lang());
  // The message appears for primary languages 9 and 4 only; with others the failure is silent.
  if (primary != 9 && primary != 4) return;
  main.host().MessageBox(TrayText(Text::UpgradeFailed, main.lang()), kBoxCaption, main.lang());
}

void CSUBDLG_Version::OnInitDialog() {
  char16_t text[512] = {};
  if (trayreg::RegReadStringW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\NOVIQ\\Version", u"NOVIQPackageVer", text, 512,
                              nullptr) == ERROR_SUCCESS)
    packageVersion = Utf16ToUtf8(text);
}

void CSUBDLG_Version::OnVersionCheck(const std::function<void()>& close) {
  // The dialog closes before the check, which may wait on the network. The code below still uses
  // main_, so close must not destroy this object.
  if (close) close();
  main_.client().SendStatAction("MENU", "CHECKUPGRADE");
  const std::string product = ReadVersionValue("Product", 1024);
  // The product names both the storage folder and the section of the description, so without it no
  // check can be made.
  if (product.empty()) {
    ShowUpgradeFailed(main_);
    return;
  }
  std::string note, version;
  const int result = CheckOnlineUpgrade(product, &note, &version);
  if (result == 0 && !version.empty()) {
    main_.host().RunPage(Page::NewVersion);
  } else if (result == kUpgradeNotNewer) {
    main_.host().RunPage(Page::NewestVersion);
  } else {
    // The check itself failed: saying "latest version" would be false.
    ShowUpgradeFailed(main_);
  }
}

void CSUBDLG_GETNEWVERSION::OnInitDialog() {
  progress = 0;
  progressShown = false;
  downloadingShown = false;
  note.clear();
  version.clear();
  // The check is repeated because OnVersionCheck kept its texts in locals. Its result is not used:
  // the title and the note depend on which texts were filled in.
  CheckOnlineUpgrade(ReadVersionValue("Product", 1024), &note, &version);
  title = TrayText(Text::NewVersionFound, main_.lang());
  if (!version.empty()) title += version;
  noteShown = !note.empty();
  if (noteShown) note = "Release note:\r\n" + note;
}

void CSUBDLG_GETNEWVERSION::OnUpgrade() {
  main_.client().SendStatAction("MENU", "UPGRADE:" + version);
  upgradeShown = cancelShown = noteShown = false;
  downloadingShown = progressShown = true;
  progress = 5;
  // The new state is painted before the download starts, as this call does not return until the
  // download has ended.
  if (repaint) repaint();
  Storage().setProgress([this](int64_t done, int64_t total) { OnDownloadProgress(done, total); });
  const int result = DownloadAndRunPackage();
  // The callback refers to this dialog: no later download may call it.
  Storage().setProgress(nullptr);
  if (result != 0) {
    ShowUpgradeFailed(main_);
    // The buttons come back so that the user can try again or cancel; the release note stays
    // hidden.
    progressShown = downloadingShown = false;
    upgradeShown = cancelShown = true;
    if (repaint) repaint();
    return;
  }
  progress = 100;
  if (repaint) repaint();
  // Leaves the full bar visible for a second before the dialog closes.
  platform::SleepMs(1000);
  if (close) close();
}

void CSUBDLG_GETNEWVERSION::OnCancel() {
  main_.client().SendStatAction("MENU", "UPGRADECANCEL");
  if (close) close();
}

void CSUBDLG_GETNEWVERSION::OnDownloadProgress(int64_t done, int64_t total) {
  // Skips reports with an unknown or inconsistent total, which also rules out division by zero.
  // Multiplying first keeps the fraction: 3 of 12 gives 25, where 3 / 12 would give 0.
  if (total <= 0 || done > total) return;
  progress = static_cast<int>(done * 100 / total);
  if (repaint) repaint();
}

}  // namespace tray
