#pragma once
// A private registry store in a temporary folder for each test.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/registry.h"

namespace displaytest {

class TempDir {
public:
    TempDir() {
        static int counter = 0;
        auto base = std::filesystem::temp_directory_path();
        for (;;) {
            path_ = base / ("noviq_display_" + std::to_string(std::rand()) + "_" + std::to_string(++counter));
            if (std::filesystem::create_directory(path_)) break;
        }
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class TempRegistry {
public:
    TempRegistry() { setenv(platform::kRegistryPathEnv, (dir_.path() / "registry.db").c_str(), 1); }
    ~TempRegistry() { unsetenv(platform::kRegistryPathEnv); }
    const std::filesystem::path& dir() const { return dir_.path(); }

private:
    TempDir dir_;
};

}  // namespace displaytest
