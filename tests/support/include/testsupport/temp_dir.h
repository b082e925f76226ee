// Temporary folders for tests: every folder a test makes comes from here, so
// that names never collide between the test processes that ctest -j runs.
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

// A fresh folder under the system temp folder (unique across processes),
// removed with everything in it on destruction. Throws when none can be made.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "noviq_test_");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The folder and everything in it, for a test that wants it gone early.
    void Remove();

private:
    std::filesystem::path path_;
};

// Points the registry store (NOVIQ_REGISTRY) at a file in a folder of its own
// for the object's life.
class TempRegistry {
public:
    explicit TempRegistry(const std::string& prefix = "noviq_reg_");
    ~TempRegistry();
    TempRegistry(const TempRegistry&) = delete;
    TempRegistry& operator=(const TempRegistry&) = delete;

    const std::filesystem::path& dir() const { return dir_.path(); }
    std::filesystem::path file() const { return dir_.path() / "registry.db"; }

private:
    TempDir dir_;
};

}  // namespace testsupport
