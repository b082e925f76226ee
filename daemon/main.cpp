/*
 * Sets up the log and a Starter for the program's own folder, then hands the Starter's main loop
 * to the service dispatcher and ends the process once that returns. The folder has to be known
 * first, because both the log and the watcher are configured from it.
 */
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/log.h"
#include "platform/debug.h"
#include "platform/process.h"
#include "platform/service_control.h"
#include "starter.h"


int main() {
    starter::StarterConfig config;
    config.folder = platform::CurrentProgramPath().parent_path();
    config.registerHandler = platform::RegisterServiceControlHandler;
    config.reportState = [](DWORD state) { platform::ReportServiceState(state); };

    LogConfig logConfig = StarterLogConfig();
    logConfig.folder = config.folder;
    LogInit(logConfig);  // writes the opening banner
    LogPrint(0, "NOVIQ Daemon v%s is starting ...\n", starter::kStarterVersion);
    LogPrint(0, "Module build at %s, %s\n", __TIME__, __DATE__);

    const std::string folderText = config.folder.string() + "\n";
    const std::string coreText = (config.folder / config.coreImage).string() + "\n";
    platform::OutputDebugStringA(folderText.c_str());
    platform::OutputDebugStringA(coreText.c_str());

    starter::Starter watcher(config);
    // The lambda holds watcher by reference, so watcher must outlive the service main.
    const DWORD err = platform::RunServiceDispatcher(starter::kServiceName, [&watcher] { watcher.WatchServiceMain(); });
    if (err == ERROR_SUCCESS) {
        LogPrint(0, "NQService dispatch done.\n");
    } else {
        LogPrint(0, "NQService dispatch ERR(%d)!\n", static_cast<int>(err));
    }
    LogClose();  // the closing banner
    // The exit code is 0 on both branches, so a dispatcher error shows only in the log.
    platform::EndProcess(0);
}
