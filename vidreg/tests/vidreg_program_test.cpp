// The real Vidreg, run from a temporary folder, registers through the batch
// file and the regsvr32 stand-in; the registry store shows the result.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/process.h"
#include "platform/registry.h"
#include "testsupport/temp_dir.h"

namespace fs = std::filesystem;

namespace {

class VidregProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        tmp = std::make_unique<testsupport::TempDir>("vidreg_program_");
        dir = tmp->path();
        fs::create_directories(dir / "my tools");
        // The blank in the folder name makes every run prove that paths are handled as one piece.
        folder = dir / "my tools";
        // The program keeps its ini and batch files beside itself, so running a copy confines them
        // to the temporary folder.
        fs::copy_file(fs::path(NOVIQ_BIN_DIR) / "Vidreg", folder / "Vidreg");
        std::ofstream(folder / "renderer.dll") << "filter";
        ::setenv("NOVIQ_REGISTRY", (dir / "registry.db").c_str(), 1);
        // regsvr32 is a system tool, found on the search path.
        const char* path = std::getenv("PATH");
        ::setenv("PATH", (std::string(NOVIQ_BIN_DIR) + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    }
    void TearDown() override { tmp.reset(); }

    int Run(const std::vector<std::string>& args) {
        auto child = platform::StartProcess(folder / "Vidreg", args, folder);
        // Marks a child that never started, a value no exit status of 0 to 255 can be mistaken
        // for.
        if (!child) return -1000;
        child->Wait(30000);
        return static_cast<int>(child->ExitCode());
    }

    bool Registered(const std::string& name) {
        platform::RegKey key;
        if (key.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\RegSvr32StandIn") != ERROR_SUCCESS)
            return false;
        DWORD value = 0, size = sizeof(value);
        // weakly_canonical also accepts a file that does not exist, as with absent.dll, where
        // canonical would throw.
        const std::string full = fs::weakly_canonical(folder / name).string();
        return key.Query(full, nullptr, &value, &size) == ERROR_SUCCESS && value == 1;
    }

    std::unique_ptr<testsupport::TempDir> tmp;
    fs::path dir, folder;
};

}  // namespace

TEST_F(VidregProgramTest, RegistersAndUnregistersAFilter) {
    EXPECT_EQ(Run({"renderer"}), 0);
    EXPECT_TRUE(Registered("renderer.dll"));
    EXPECT_FALSE(fs::exists(folder / "Vidreg.bat"));

    // Replaces the ini file left by the first run. With no argument, both the name and the
    // unregister request must come from here.
    std::ofstream(folder / "Vidreg.ini") << "#[FILTER]\nVIDRENDER_REGISTER=0\nVIDRENDER_FILE=renderer.dll\n";
    EXPECT_EQ(Run({}), 0);
    EXPECT_FALSE(Registered("renderer.dll"));
}

TEST_F(VidregProgramTest, FailuresAreReported) {
    EXPECT_EQ(Run({"absent"}), 3);  // regsvr32 cannot load it
    EXPECT_FALSE(Registered("absent.dll"));
    // The name is refused with -1, which the parent sees as its low eight bits, 255.
    EXPECT_EQ(Run({"a$(touch pwned)"}), 255);
    EXPECT_EQ(Run({"x;touch pwned"}), 3);  // quoted: one odd file name, no command
    EXPECT_FALSE(fs::exists(folder / "pwned"));
    // The argument becomes "x;touch pwned.dll", so an unquoted batch line would have created
    // pwned.dll rather than pwned.
    EXPECT_FALSE(fs::exists(folder / "pwned.dll"));
}
