#pragma once
// Temporary folders and a private registry store for each test.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/registry.h"

namespace testutil {

// A fresh folder under the system temp folder, removed on destruction.
class TempDir {
 public:
  TempDir() {
    static int counter = 0;
    auto base = std::filesystem::temp_directory_path();
    for (;;) {
      path_ = base / ("noviq_common_" + std::to_string(std::rand()) + "_" + std::to_string(++counter));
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

// Points the registry store at a file in its own folder for the test's life.
class TempRegistry {
 public:
  TempRegistry() { setenv(platform::kRegistryPathEnv, file().c_str(), 1); }
  ~TempRegistry() { unsetenv(platform::kRegistryPathEnv); }
  std::filesystem::path file() const { return dir_.path() / "registry.db"; }

 private:
  TempDir dir_;
};

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void WriteFile(const std::filesystem::path& p, const std::string& data) {
  std::ofstream f(p, std::ios::binary);
  f << data;
}

}  // namespace testutil
