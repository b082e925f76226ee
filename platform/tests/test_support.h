// A temporary installation folder for each test, and the helper program.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "testsupport/logind_mock.h"
#include "testsupport/temp_dir.h"

namespace fs = std::filesystem;

class InstallDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        tmp_ = std::make_unique<testsupport::TempDir>("nqplat.");
        dir_ = tmp_->path();
        setenv("NOVIQ_INSTALL_DIR", dir_.c_str(), 1);
        unsetenv("NOVIQ_CONSOLE_SESSION_FILE");
        // Never the machine's own logind: the session setting stands.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", testsupport::NoBusAddress(dir_).c_str(), 1);
    }
    void TearDown() override {
        unsetenv("NOVIQ_INSTALL_DIR");
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        tmp_.reset();
    }
    fs::path RunPath() const { return dir_ / "run"; }

    std::unique_ptr<testsupport::TempDir> tmp_;
    fs::path dir_;
};

inline std::string AsciiUpper(std::string s) {
    for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

inline fs::path HelperPath() { return fs::path(NOVIQ_BIN_DIR) / "platform_test_helper"; }

// Copies the helper into dir under `name` (programs are judged by their file).
inline fs::path CopyHelper(const fs::path& dir, const std::string& name) {
    fs::path target = dir / name;
    fs::create_directories(dir);
    fs::copy_file(HelperPath(), target, fs::copy_options::overwrite_existing);
    fs::permissions(target, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    return target;
}

inline void WriteFile(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::trunc) << text;
}

inline std::string ReadFile(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Polls cond for up to 10 s (for things another process does).
template <class Cond>
bool WaitFor(Cond cond) {
    for (int i = 0; i < 2000; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}
