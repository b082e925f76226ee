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
#include <string>
#include <thread>

namespace fs = std::filesystem;

class InstallDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/nqplat.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Traversable by everyone, so a test that drops privileges meets
        // only the permission it is about.
        chmod(dir_.c_str(), 0755);
        setenv("NOVIQ_INSTALL_DIR", dir_.c_str(), 1);
        unsetenv("NOVIQ_CONSOLE_SESSION_FILE");
    }
    void TearDown() override {
        unsetenv("NOVIQ_INSTALL_DIR");
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path RunPath() const { return dir_ / "run"; }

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
