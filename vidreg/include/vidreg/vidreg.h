// Vidreg: registers or unregisters the video-renderer filter DLL with regsvr32,
// through a batch file it writes, runs and deletes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace vidreg {

struct RegisterSettings {
    int32_t reg = 0;       // 1 register, 0 unregister
    std::string file;      // DLL file name
};

struct ToolNames {
    std::filesystem::path ini;
    std::filesystem::path batch;
};

// ini and batch names beside the program: argument 0 with its last component's
// extension replaced (a dot in a folder name stays where it is).
ToolNames DeriveToolNames(const std::string& argv0);

// A name that reaches a batch line must not be able to change the command.
bool IsSafeFileName(const std::string& name);

// DLL name from the command-line argument: the text before its first "." + ".dll".
std::string DllNameFromArgument(const std::string& arg);

int ReadFilterIni(const std::filesystem::path& ini, RegisterSettings& settings);
void WriteFilterIni(const std::filesystem::path& ini, const RegisterSettings& settings, bool newFile);
int WriteRegisterBatch(const std::filesystem::path& batch, const RegisterSettings& settings);
int EnableDebugPrivilege();

struct Environment {
    // Runs the batch file; returns its exit status (negative when it could not run).
    std::function<int(const std::filesystem::path&)> runBatch;
    std::function<void(const std::string& text, const std::string& title)> messageBox;
};

// The program entry: 0 when regsvr32 registered the filter, -1 when no usable DLL
// name was available, otherwise the failing status of the registration (never 0).
int VidregMain(int argc, const char* const* argv, const Environment& env);

}  // namespace vidreg
