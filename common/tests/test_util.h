#pragma once
// Temporary folders and a private registry store for each test (the shared
// helper), and small file helpers.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testsupport/temp_dir.h"

namespace testutil {

using testsupport::TempDir;
using testsupport::TempRegistry;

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
