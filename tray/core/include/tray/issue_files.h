#pragma once
// "issue.ini": files the tray places in, keeps up to date in or removes from
// the installation folder, for the whole product or for ranges of devices.
#include <cstdint>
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
// The ISSUEFILES handler of ParseRemoteConfig. 0 or -1.
int ApplyIssueFiles(const std::vector<std::string>& lines, uint32_t sn);
int LoadPreviousIssueList(const std::string& path);
// The file, or its partial download while a download is recorded, exists.
bool IssueFilePresent(const std::string& name, const std::string& folder);
// At the last '/': name after it, folder before it (empty without '/').
// -1 for an empty path.
int SplitRemotePath(const std::string& path, std::string& name, std::string& folder);
// Serial numbers that name no device: 0, 0xFFFF, 0xFFFFFFFF.
bool InvalidSn(uint32_t sn);

}  // namespace tray
