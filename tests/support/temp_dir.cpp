#include "testsupport/temp_dir.h"

#include <cstdlib>
#include <stdexcept>

#include "platform/registry.h"
#include "platform/tempdir.h"

namespace testsupport {

TempDir::TempDir(const std::string& prefix) {
    DWORD error = 0;
    const std::string made = platform::MakeTempFolder(prefix, &error);
    if (made.empty()) throw std::runtime_error("cannot create a temporary folder (error " + std::to_string(error) + ")");
    path_ = made;
    // Traversable by everyone, as a plainly created folder is, so that a test
    // that drops its privileges meets only the permission it is about.
    std::filesystem::permissions(path_,
                                 std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                     std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                     std::filesystem::perms::others_exec);
}

TempDir::~TempDir() { Remove(); }

void TempDir::Remove() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

TempRegistry::TempRegistry(const std::string& prefix) : dir_(prefix) {
    ::setenv(platform::kRegistryPathEnv, file().c_str(), 1);
}

TempRegistry::~TempRegistry() { ::unsetenv(platform::kRegistryPathEnv); }

}  // namespace testsupport
