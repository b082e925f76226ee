#pragma once
// "issue.ini": files the tray places in, keeps up to date in or removes from
// the installation folder, for the whole product or for ranges of devices.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tray {

// The FILENAME lines of the previous "issue.ini", in file order.
extern std::vector<std::string> g_IssueFileList;

// Keeps the FILENAME lines of the copy on disk, then queues the download of
// the product's "issue.ini". 0; -1 no product; -2 invalid serial number.
int FetchIssueFile(uint32_t sn);
// 0; -1 no product; -2 invalid serial number.
int ParseIssueForDevice(uint32_t sn);
// One file of the list with what the device is to do with it.
struct IssueStep {
  enum Kind { kKeep, kRemove, kStop };  // kStop: handle nothing more
  Kind kind = kStop;
  std::string line;                  // the FILENAME line
  std::vector<std::string> parts;    // its three ';' parts
  std::string name, subFolder;       // of the remote path
  std::string folder, digest;        // local folder, MD5 text
};
// What ApplyIssueFiles does for the device, read from the lines without doing
// it: the steps in order, a stop step last when there is one. 0, or -1 for an
// invalid serial number or a list without lines.
int ReadIssueSteps(const std::vector<std::string>& lines, uint32_t sn, std::vector<IssueStep>& steps);
// The ISSUEFILES handler of ParseRemoteConfig: carries out ReadIssueSteps. 0 or -1.
int ApplyIssueFiles(const std::vector<std::string>& lines, uint32_t sn);
// "./folder/name" (file) and "./folder" (dir) below the installation folder,
// both separators taken; false, logged, for a folder or name that would leave it.
bool LocalIssuePath(const std::string& folder, const std::string& name, std::filesystem::path* file,
                    std::filesystem::path* dir);
int LoadPreviousIssueList(const std::string& path);
// The file, or its partial download while a download is recorded, exists.
bool IssueFilePresent(const std::string& name, const std::string& folder);
// At the last '/': name after it, folder before it (empty without '/').
// -1 for an empty path.
int SplitRemotePath(const std::string& path, std::string& name, std::string& folder);
// Serial numbers that name no device: 0, 0xFFFF, 0xFFFFFFFF.
bool InvalidSn(uint32_t sn);

}  // namespace tray
