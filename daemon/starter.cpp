#include "starter.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "common/log.h"
#include "platform/process.h"
#include "platform/window.h"

namespace starter {

namespace {

// How often a stop without a start record looks whether the core service is gone.
constexpr int kStopPollMs = 20;

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

Starter::Starter(StarterConfig config) : m_config(std::move(config)) {
    m_corePath = m_config.folder / m_config.coreImage;
}

Starter::~Starter() { CloseExternalProc(&m_pi); }

void Starter::Report(DWORD state) {
    m_state = state;
    if (m_config.reportState) m_config.reportState(state);
}

bool Starter::Rest(DWORD ms) {
    std::unique_lock<std::mutex> lock(m_restLock);
    return !m_restWake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !m_running.load(); });
}

Starter::Presence Starter::FindCore() const {
    const std::vector<platform::ProcessEntry> snapshot = platform::ListProcesses();
    if (snapshot.empty()) {  // a snapshot always holds this process itself
        LogPrint(0, "hProcessSnap is INVALID_HANDLE_VALUE, return -2.\n");
        return Presence::kSnapshotFailed;
    }
    const std::string want = Lower(m_config.coreImage);
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::weakly_canonical(m_config.folder, ec);
    for (const auto& entry : snapshot) {
        if (Lower(entry.imageName) != want) continue;
        // This machine may hold several installation folders (tests, other
        // users): only a core service of this folder counts.
        const std::filesystem::path program = platform::ProcessProgramPath(entry.pid);
        if (program.empty() || std::filesystem::weakly_canonical(program.parent_path(), ec) == folder) {
            return Presence::kPresent;
        }
    }
    return Presence::kAbsent;
}

void Starter::WatchServiceMain() {
    Report(SERVICE_START_PENDING);
    // Set before the handler can run, so that a stop arriving at once is not undone.
    m_startCount = 0;
    m_running = true;
    const bool registered = m_config.registerHandler &&
                            m_config.registerHandler(kServiceName, [this](DWORD code) { ServiceControlHandler(code); });
    if (!registered) {
        m_running = false;
        LogPrint(0, "RegisterServiceCtrlHandler failed and EXIT!\n ");
        return;
    }
    Report(SERVICE_RUNNING);
    LogPrint(1, "noviq service is running ...\n");

    while (m_running) {
        if (!Rest(m_config.checkDelayMs)) break;
        {
            std::lock_guard<std::mutex> guard(m_startLock);
            if (!m_running) break;
            if (FindCore() != Presence::kPresent) {
                const int count = ++m_startCount;
                // The last start's record is of no further use once its process is gone.
                CloseExternalProc(&m_pi);
                const std::u16string path = m_corePath.u16string();
                const std::u16string folder = m_config.folder.u16string();
                if (StartExternalProc(path.c_str(), folder.c_str(), &m_si, &m_pi) != 0) {
                    LogPrint(0, "Start NOVIQ (%d) OK.\n", count);
                } else {
                    LogPrint(0, "Start NOVIQ Failed! CNT(%d)\n", count);
                }
            }
        }
        if (!Rest(m_config.cycleRestMs)) break;
    }
    LogPrint(0, "NQService exited, Normally should NOT be here!\n");
}

int Starter::PostToCoreWindow(DWORD code) {
    if (!platform::WindowExists(m_config.coreWindow)) return -1;
    const LPARAM counter = m_postCounter;
    if (!platform::PostWindowMessage(m_config.coreWindow, WM_NQ_SERVICE_STOP, code, counter)) return -1;
    ++m_postCounter;
    LogPrint(1, "Post message to MainWin : %d - %d - %d \n", static_cast<int>(WM_NQ_SERVICE_STOP),
             static_cast<int>(code), static_cast<int>(counter));
    return 0;
}

void Starter::StopCore(DWORD code) {
    PROCESS_INFORMATION last;
    {
        std::lock_guard<std::mutex> guard(m_startLock);
        m_running = false;
        last = m_pi;
    }
    { std::lock_guard<std::mutex> rest(m_restLock); }  // a sleeper between its check and its wait
    m_restWake.notify_all();
    Report(SERVICE_STOP_PENDING);
    PostToCoreWindow(code);
    // The service saves its state on the way out: give it the time to end by
    // itself and end it only when it is still there.
    if (last.hProcess != nullptr) {
        if (WaitExternalProc(last, m_config.stopWaitMs) == WAIT_TIMEOUT) TerminateExternalProc(last);
        return;
    }
    // A core service that was already running when the starter came up has no
    // record here: it gets the same time, watched by name.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_config.stopWaitMs);
    while (FindCore() == Presence::kPresent && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kStopPollMs));
    }
}

void Starter::ServiceControlHandler(DWORD code) {
    switch (code) {
        case 1:  // SERVICE_CONTROL_STOP
        case 5:  // SERVICE_CONTROL_SHUTDOWN
            StopCore(code);
            LogPrint(1, code == 1 ? "System handle request STOP(1).\n" : "System handle request SHUTDOWN(5).\n");
            Report(SERVICE_STOPPED);
            break;
        case 4:  // SERVICE_CONTROL_INTERROGATE
            Report(SERVICE_RUNNING);
            LogPrint(1, "System handle request INTERROGATE(4).\n");
            Report(m_state);
            break;
        default:
            LogPrint(1, "System handle request: (%d)\n", static_cast<int>(code));
            Report(m_state);
            break;
    }
}

}  // namespace starter
