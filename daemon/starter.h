// NOVIQStarter: the service "noviq" that keeps NOVIQService running and stops
// it through its hidden window.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "platform/wintypes.h"
#include "strovin/strovin.h"

namespace starter {

constexpr const char* kServiceName = "noviq";
constexpr const char* kStarterVersion = "1.2.0.4";
constexpr UINT WM_NQ_SERVICE_STOP = 2024;

struct StarterConfig {
    // Installation folder: the starter's own folder; the core service runs there.
    std::filesystem::path folder;
    std::string coreImage = "NOVIQService.exe";
    std::string coreWindow = "HiddenWin_TQ_NQserver";
    DWORD checkDelayMs = 2500;  // before each presence check
    DWORD cycleRestMs = 2500;   // after each presence check
    DWORD stopWaitMs = 1500;    // for the core service to end after the stop message
    // The service manager's side; the program binds the platform's.
    std::function<bool(const std::string&, const std::function<void(DWORD)>&)> registerHandler;
    std::function<void(DWORD)> reportState;
};

class Starter {
public:
    explicit Starter(StarterConfig config);
    ~Starter();
    Starter(const Starter&) = delete;
    Starter& operator=(const Starter&) = delete;

    void WatchServiceMain();
    void ServiceControlHandler(DWORD code);
    int PostToCoreWindow(DWORD code);

    int StartCount() const { return m_startCount.load(); }
    DWORD State() const { return m_state.load(); }

private:
    enum class Presence { kPresent, kAbsent, kSnapshotFailed };
    Presence FindCore() const;
    void Report(DWORD state);
    // Waits up to ms; false when the stop cut the wait short.
    bool Rest(DWORD ms);
    void StopCore(DWORD code);

    StarterConfig m_config;
    std::filesystem::path m_corePath;
    std::atomic<bool> m_running{false};
    std::atomic<int> m_startCount{0};
    std::atomic<DWORD> m_state{SERVICE_STOPPED};
    LPARAM m_postCounter = 0;

    // Held for a presence check with the start that follows it, and by the stop
    // while it clears the running flag: no start can follow a stop.
    std::mutex m_startLock;
    STARTUPINFOW m_si;
    PROCESS_INFORMATION m_pi;

    std::mutex m_restLock;
    std::condition_variable m_restWake;
};

}  // namespace starter
