// The tray's issue file on any file, read for the device as ParseIssueForDevice
// has it read (without carrying anything out): no folder or name that a step
// accepts leaves the installation folder, whichever separators it uses. The
// first byte picks the form (odd: the stored file; even: its plain text,
// stored as the files are), the next four the device's serial number.
// SplitRemotePath gives back its path, and every FILENAME value and the whole
// text go through the path check on their own too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "tray/issue_files.h"
#include "tray/remote_config.h"

namespace fs = std::filesystem;

namespace {

// A file strictly below the working (installation) folder, named plainly.
void CheckInside(const fs::path& file, const fs::path& dir) {
    if (file.is_absolute() || dir.is_absolute()) std::abort();
    for (const fs::path& part : file) {
        if (part == "..") std::abort();
    }
    const fs::path normal = file.lexically_normal();
    if (normal.empty() || normal == "." || *normal.begin() == "..") std::abort();
    if (file.parent_path().lexically_normal() != dir.lexically_normal()) std::abort();
    const std::string name = file.filename().string();
    if (name.empty() || name == "." || name == ".." || name.find('\\') != std::string::npos) std::abort();
    for (const fs::path& part : dir) {
        if (part.string().find('\\') != std::string::npos) std::abort();
    }
}

void CheckPath(const std::string& folder, const std::string& name) {
    fs::path file, dir;
    if (tray::LocalIssuePath(folder, name, &file, &dir)) CheckInside(file, dir);
}

void CheckRemotePath(const std::string& path) {
    std::string name = "x", folder = "x";
    if (tray::SplitRemotePath(path, name, folder) != 0) {
        if (!path.empty()) std::abort();
        return;
    }
    if (name.find('/') != std::string::npos) std::abort();
    const bool slash = path.find('/') != std::string::npos;
    if ((slash ? folder + "/" + name : name) != path || (!slash && !folder.empty())) std::abort();
    CheckPath(folder, name);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::Installation(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    uint32_t sn;
    std::string text;
    if (!fuzzsupport::WriteSettingsInput(data, size, tray::kIssueFile, sn, text)) return 0;

    const std::vector<std::string> lines = tray::SplitConfigLines(tray::DecodeConfigFile(tray::kIssueFile));
    std::vector<tray::IssueStep> steps;
    if (tray::ReadIssueSteps(lines, sn, steps) != 0 && !steps.empty()) std::abort();
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const tray::IssueStep& step = steps[i];
        if (step.kind == tray::IssueStep::kStop && i + 1 != steps.size()) std::abort();
        if (step.parts.size() != 3) std::abort();
        CheckPath(step.folder, step.name);
        CheckRemotePath(step.subFolder.empty() ? step.name : step.subFolder + "/" + step.name);
    }
    // The reader cuts the text at its first NUL; a path never holds one.
    const std::string plain = text.substr(0, text.find('\0'));
    CheckRemotePath(plain);
    const std::size_t semicolon = plain.find(';');
    CheckPath(plain.substr(0, semicolon), semicolon == std::string::npos ? "n" : plain.substr(semicolon + 1));
    return 0;
}
