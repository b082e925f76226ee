/*
 * Keeps a product's extra files in step with the ISSUEFILES section of its issue.ini.
 * FetchIssueFile first loads the lines of the copy on disk into g_IssueFileList, then queues the
 * download of a new one. ReadIssueSteps turns the new lines into keep, remove or stop steps for
 * one serial number, and ApplyIssueFiles carries them out in order. A file to keep is queued for
 * download unless its remembered line is unchanged and the file is present. The download's success
 * callback checks the digest and also edits the list, so access to the list goes through
 * g_csIssueFileList.
 */
#include "tray/issue_files.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>

#include "common/crypto.h"
#include "common/ini.h"
#include "common/log.h"
#include "tray/download.h"
#include "tray/remote_config.h"

namespace tray {

namespace fs = std::filesystem;

// Texts here stay UTF-8 throughout: on this platform the file system's code
// page is UTF-8, so the conversions to the ANSI code page change nothing.
std::vector<std::string> g_IssueFileList;

namespace {

// g_IssueFileList is the UI thread's; a failed digest check on ThreadDownload
// also takes a line out.
std::mutex g_csIssueFileList;

std::string Trimmed(std::string s) {
  TrimBlanks(s);
  return s;
}

bool SameTextIgnoringCase(const std::string& a, const std::string& b) {
  // The casts matter: std::tolower is undefined for negative values, which a plain char can hold
  // for UTF-8 bytes.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The folder of an issue line below the installation folder: "/" and "" are
// the installation folder itself. false for a folder that would leave it.
bool LocalFolderOf(const std::string& folder, fs::path* out) {
  std::string f = folder;
  std::replace(f.begin(), f.end(), '\\', '/');
  fs::path rel;
  // Rebuilt part by part, so "\cfg//x" gives cfg/x: empty parts vanish, and a leading slash cannot
  // make the path absolute.
  for (const std::string& part : SplitText(f, '/')) {
    if (part.empty() || part == ".") continue;
    // A ':' could bring in a drive letter, and appending a path with another drive replaces what
    // was collected so far. On refusal *out stays unwritten.
    if (part == ".." || part.find(':') != std::string::npos) return false;
    rel /= part;
  }
  *out = rel;
  return true;
}

// The name may not carry a folder of its own; otherwise it would bypass the checks LocalFolderOf
// makes on the folder field.
bool PlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name.find(':') == std::string::npos;
}

void ForgetIssueLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_csIssueFileList);
  g_IssueFileList.erase(std::remove(g_IssueFileList.begin(), g_IssueFileList.end(), line), g_IssueFileList.end());
}

// The download's success callback: a file that does not have the digest of
// its line is removed and its line forgotten, so the next pass fetches it again.
DownloadSuccess CheckDigestAfterDownload(const fs::path& file, const std::string& digest, const std::string& line) {
  // Captured by value, because the callback runs for a queued download, when the caller's step may
  // be gone.
  return [file, digest, line] {
    const std::string actual = Md5HexOfFile(file);
    // An empty computed digest counts as a mismatch, and so does an empty digest in the line: in
    // both cases the file is removed.
    if (!actual.empty() && SameTextIgnoringCase(actual, digest)) return;
    LogPrint(1, "%s has MD5 [%s], not [%s]: removed.\n", file.string().c_str(), actual.c_str(), digest.c_str());
    std::error_code ec;
    fs::remove(file, ec);
    ForgetIssueLine(line);
  };
}

// Action 1 for one FILENAME line: true when its download was queued.
bool KeepUpToDate(const std::string& line, const std::vector<std::string>& parts, const std::string& subFolder,
                  const std::string& name, const std::string& folder, const std::string& digest) {
  bool found = false, same = true;
  {
    // Held just for the search. The mutex is not recursive and the digest callback locks it too,
    // so the file checks and the queueing below stay outside.
    std::lock_guard<std::mutex> lock(g_csIssueFileList);
    for (auto it = g_IssueFileList.begin(); it != g_IssueFileList.end(); ++it) {
      const std::vector<std::string> old = SplitText(*it, ';');
      if (old[0] != parts[0]) continue;
      found = true;
      // Remembered lines were never checked for three parts, hence the size test before indexing.
      // erase invalidates the iterator, so the loop has to end here.
      if (old.size() < 3 || old[1] != parts[1] || old[2] != parts[2]) {
        same = false;
        g_IssueFileList.erase(it);
        LogPrint(2, "Des is different\n");
        break;
      }
    }
  }
  LogPrint(2, "bsame=%d,bIn=%d\n", same ? 1 : 0, found ? 1 : 0);
  fs::path file, dir;
  if (!LocalIssuePath(folder, name, &file, &dir)) return false;
  if (found && same && IssueFilePresent(name, folder)) return false;
  std::string localFolder;
  if (dir != fs::path(".")) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    localFolder = (fs::current_path(ec) / dir.lexically_relative(".")).string();
  }
  // subFolder must bring its own leading slash: "/cfg/a.bin" splits into "/cfg" and "a.bin" and
  // gives the product's folder followed by "/cfg/a.bin".
  const std::string key = kRemoteRoot + ProductName() + (subFolder.empty() ? "" : subFolder) + "/" + name;
  EnqueueDownload(key, file.string(), localFolder, nullptr, nullptr, CheckDigestAfterDownload(file, digest, line));
  return true;
}

void RemoveIssueFile(const std::string& name, const std::string& folder) {
  fs::path file, dir;
  if (!LocalIssuePath(folder, name, &file, &dir)) return;
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing. The log line below is written
  // whether or not a file was removed.
  fs::remove(file, ec);
  // Only a folder below the installation folder, and only when it is empty.
  if (dir != fs::path(".") && fs::is_directory(dir, ec) && fs::is_empty(dir, ec)) fs::remove(dir, ec);
  LogPrint(2, "delete file:%s\n", file.string().c_str());
  std::lock_guard<std::mutex> lock(g_csIssueFileList);
  g_IssueFileList.clear();
}

}  // namespace

bool LocalIssuePath(const std::string& folder, const std::string& name, fs::path* file, fs::path* dir) {
  fs::path rel;
  if (!PlainName(name) || !LocalFolderOf(folder, &rel)) {
    LogPrint(1, "Issue file [%s] [%s] leaves the installation folder, refused.\n", folder.c_str(), name.c_str());
    return false;
  }
  *dir = fs::path(".") / rel;
  *file = *dir / name;
  return true;
}

bool InvalidSn(uint32_t sn) { return sn == 0 || sn == 0xFFFF || sn == 0xFFFFFFFFu; }

// "/cfg/a.bin" gives folder "/cfg" and name "a.bin"; "a.bin" gives an empty folder. A path ending
// in '/' gives an empty name, which LocalIssuePath later refuses. On -1 both outputs are
// unchanged.
int SplitRemotePath(const std::string& path, std::string& name, std::string& folder) {
  if (path.empty()) return -1;
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    name = path;
    folder.clear();
  } else {
    name = path.substr(slash + 1);
    folder = path.substr(0, slash);
  }
  return 0;
}

bool IssueFilePresent(const std::string& name, const std::string& folder) {
  fs::path file, dir;
  if (!LocalIssuePath(folder, name, &file, &dir)) return false;
  std::error_code ec;
  const std::string shown = file.string();
  if (fs::exists(file, ec)) {
    LogPrint(2, "%s exist!\n", shown.c_str());
    return true;
  }
  DownloadRecord marker;
  // A partial file with a loadable download marker counts as present, so KeepUpToDate does not
  // queue it again. The marker's contents are not compared with this file.
  if (fs::exists(shown + ".temp", ec) && LoadDownloadMarker(marker) == 0) {
    LogPrint(2, "%s exist!\n", shown.c_str());
    return true;
  }
  LogPrint(2, "%s not exist!\n", shown.c_str());
  return false;
}

// On -1 the list in memory stays. A decoded file without an ISSUEFILES section empties it and
// still returns 0.
int LoadPreviousIssueList(const std::string& path) {
  const std::string text = DecodeConfigFile(path);
  if (text.empty()) {
    LogPrint(2, "read issue file failed\n");
    return -1;
  }
  std::vector<std::string> lines;
  CollectSectionLines(SplitConfigLines(text), "ISSUEFILES", "FILENAME", lines);
  std::lock_guard<std::mutex> lock(g_csIssueFileList);
  g_IssueFileList = lines;
  return 0;
}

// Returns -1 for an invalid serial number or when no line matches. 0 can still come with no steps.
int ReadIssueSteps(const std::vector<std::string>& lines, uint32_t sn, std::vector<IssueStep>& steps) {
  steps.clear();
  if (InvalidSn(sn)) {
    LogPrint(1, "invalid SN:%x\n", sn);
    return -1;
  }
  LogPrint(2, "New issue file:\n");
  std::vector<std::string> collected;
  // The key order matters: product and device actions must be known before the first FILENAME line
  // is judged.
  for (const char* key : {"PRODUCE_NAME", "SNQ", "FILENAME"}) CollectSectionLines(lines, "ISSUEFILES", key, collected);
  if (collected.empty()) return -1;
  std::string deviceAction = "n", productAction;
  for (const std::string& line : collected) {
    if (line.find("PRODUCE_NAME") != std::string::npos) {
      const std::size_t enable = line.find("ENABLE");
      // Without ENABLE on the product line the whole pass ends here, with no steps and result 0.
      if (enable == std::string::npos) break;
      const std::size_t eq = line.find('=', enable);
      productAction = eq == std::string::npos ? std::string() : Trimmed(line.substr(eq + 1));
    } else if (line.find("SNQ") != std::string::npos) {
      const std::vector<std::string> parts = SplitText(line, ';');
      if (parts.size() < 2) continue;
      bool matched = false;
      std::string action = "n";
      for (const std::string& part : parts) {
        if (part.find("SNQ") != std::string::npos) {
          // The ranges must stand before ENABLE in the line. "SNQ=10..20;ENABLE=0" sets action 0
          // for serial number 0x15, as the ranges are hexadecimal.
          matched = SnInRanges(AfterEquals(part), sn);
        } else if (matched && part.find("ENABLE") != std::string::npos) {
          action = Trimmed(AfterEquals(part));
          // Devices can only be given 0 or 1. Any other value on a matching line becomes "n",
          // which drops an earlier device action and lets the product's apply; stopping (2) is
          // thus a product-wide action.
          if (action != "0" && action != "1") action = "n";
        }
      }
      // A line whose ranges miss the device leaves an earlier line's action.
      if (action != "n" || matched) deviceAction = action;
    } else {
      IssueStep step;
      step.parts = SplitText(line, ';');
      // Exactly three parts: a trailing ';' makes a fourth, empty one, and the line is skipped.
      if (step.parts.size() != 3) continue;
      if (SplitRemotePath(Trimmed(AfterEquals(step.parts[0])), step.name, step.subFolder) != 0) {
        LogPrint(1, "Not an invalid FILENAME!!\n");
        continue;
      }
      step.line = line;
      step.folder = Trimmed(AfterEquals(step.parts[1]));
      step.digest = Trimmed(AfterEquals(step.parts[2]));
      // The device's action wins over the product's: with product 1 and device 0 the file is
      // removed on this device.
      const std::string action = deviceAction != "n" ? deviceAction : productAction;
      if (action == "1") {
        step.kind = IssueStep::kKeep;
      } else if (action == "2") {
        step.kind = IssueStep::kStop;
      } else if (action == "0") {
        step.kind = IssueStep::kRemove;
      } else {
        continue;
      }
      steps.push_back(std::move(step));
      // Read through steps.back(), as step has been moved from. A stop step is therefore the last
      // one.
      if (steps.back().kind == IssueStep::kStop) break;
    }
  }
  return 0;
}

int ApplyIssueFiles(const std::vector<std::string>& lines, uint32_t sn) {
  std::vector<IssueStep> steps;
  if (ReadIssueSteps(lines, sn, steps) != 0) return -1;
  std::vector<std::string> remembered;
  for (const IssueStep& step : steps) {
    switch (step.kind) {
      case IssueStep::kKeep:
        if (KeepUpToDate(step.line, step.parts, step.subFolder, step.name, step.folder, step.digest))
          remembered.push_back(step.line);
        break;
      case IssueStep::kRemove:
        RemoveIssueFile(step.name, step.folder);
        break;
      case IssueStep::kStop:
        // Nothing more is handled, and the list stays as it is.
        return 0;
    }
  }
  // Only lines whose download was queued are in remembered. With none queued, this replacement is
  // skipped.
  if (!remembered.empty()) {
    std::lock_guard<std::mutex> lock(g_csIssueFileList);
    g_IssueFileList = remembered;
  }
  return 0;
}

int FetchIssueFile(uint32_t sn) {
  if (CheckProductName() != 0) return -1;
  if (InvalidSn(sn)) {
    LogPrint(1, "Issue file received invalid SN[%x].\n", sn);
    return -2;
  }
  // Must come before the queueing, since the download writes to this same path. A failure is
  // ignored, so a first run without the file still fetches it.
  LoadPreviousIssueList(kIssueFile);
  std::error_code ec;
  EnqueueDownload(kRemoteRoot + ProductName() + "/issue.ini", kIssueFile,
                  (fs::current_path(ec) / "config").string(), nullptr, OnIssueDownloadError, OnIssueDownloaded);
  return 0;
}

int ParseIssueForDevice(uint32_t sn) {
  if (CheckProductName() != 0) {
    LogPrint(1, "Check platform failed\n");
    return -1;
  }
  if (InvalidSn(sn)) {
    LogPrint(1, "Issue Invalid SN.\n");
    return -2;
  }
  LogPrint(2, "start parse issue file\n");
  FeatureEntry broadcast, show3d, statistics;
  // The parse result is not passed on: 0 from here means that the product and serial number checks
  // passed.
  ParseRemoteConfig(kIssueFile, broadcast, show3d, statistics, sn);
  return 0;
}

}  // namespace tray
