// Stand-in for the Tobii platform runtime service and its installer.
// With "installstart": registers itself as the service "Tobii IS5LARGEPell
// Platform Runtime" of the installation folder (the working folder, or
// NOVIQ_INSTALL_DIR) and starts it. Without arguments: the service itself,
// running until it is stopped or its program file is removed.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/clock.h"
#include "platform/process.h"
#include "platform/service.h"

namespace {
constexpr const char* kServiceName = "Tobii IS5LARGEPell Platform Runtime";
}

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "installstart") {
        const char* installDir = std::getenv("NOVIQ_INSTALL_DIR");
        const std::filesystem::path base = installDir != nullptr && *installDir != '\0'
                                               ? std::filesystem::path(installDir)
                                               : std::filesystem::current_path();
        const std::filesystem::path services = base / "run" / "services";
        std::error_code ec;
        std::filesystem::create_directories(services, ec);
        std::ofstream(services / (std::string(kServiceName) + ".svc")) << platform::CurrentProgramPath().string() << "\n";
        const DWORD started = platform::StartServiceByName(kServiceName);
        std::fflush(nullptr);
        std::_Exit(started == ERROR_SUCCESS || started == ERROR_SERVICE_ALREADY_RUNNING ? 0 : 1);
    }
    // Runs until stopped, or until its installation is removed (a test folder deleted).
    const std::filesystem::path self = platform::CurrentProgramPath();
    for (;;) {
        platform::SleepMs(200);
        std::error_code ec;
        if (!std::filesystem::exists(self, ec)) std::_Exit(0);
    }
}
