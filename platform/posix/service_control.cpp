/*
 * Runs a service's main function on its own thread while the calling thread turns signals into
 * service controls. RunServiceDispatcher must be active before a handler can be registered or a
 * state reported, and they share one mutex-guarded Dispatcher. The signals are blocked and fetched
 * with sigtimedwait, so the handler runs as ordinary code and not in signal context.
 * SendServiceControl is the sender's side and maps controls to the same signals.
 */
#include "platform/service_control.h"

#include <signal.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace platform {

namespace {

struct Dispatcher {
    std::mutex mutex;
    std::condition_variable mainEnded;
    bool active = false;
    std::string name;
    std::function<void(DWORD)> handler;
    DWORD state = SERVICE_STOPPED;
    bool mainDone = false;
};

Dispatcher& D() {
    static Dispatcher* d = new Dispatcher;  // lives until the process ends
    return *d;
}

DWORD ControlOf(int sig) {
    return sig == SIGPWR ? kServiceControlShutdown : kServiceControlStop;
}

}  // namespace

DWORD RunServiceDispatcher(const std::string& name, const std::function<void()>& serviceMain, DWORD mainGraceMs) {
    Dispatcher& d = D();
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        if (d.active) return ERROR_SERVICE_ALREADY_RUNNING;
        d.active = true;
        d.name = name;
        d.handler = nullptr;
        // Must not stay SERVICE_STOPPED, the initial value, or the loop below would end at once.
        d.state = SERVICE_START_PENDING;
        d.mainDone = false;
    }

    // The controls are taken by this thread only: block them before the
    // service thread starts, so that it inherits the mask.
    sigset_t controls;
    sigemptyset(&controls);
    sigaddset(&controls, SIGTERM);
    sigaddset(&controls, SIGINT);
    sigaddset(&controls, SIGPWR);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &controls, &previous);

    // serviceMain is captured by copy because a detached thread can outlive the caller's
    // reference.
    std::thread mainThread([&d, serviceMain] {
        serviceMain();
        std::lock_guard<std::mutex> lock(d.mutex);
        d.mainDone = true;
        d.mainEnded.notify_all();
    });

    for (;;) {
        {
            std::lock_guard<std::mutex> lock(d.mutex);
            if (d.mainDone || d.state == SERVICE_STOPPED) break;
        }
        // A state change cannot wake a wait for signals, so the wait ends after 100 ms to check
        // the state again.
        timespec tick{0, 100 * 1000 * 1000};
        siginfo_t info;
        int sig = sigtimedwait(&controls, &info, &tick);
        if (sig <= 0) continue;
        // Copied under the lock but called without it: a handler that calls ReportServiceState
        // would otherwise deadlock on the same mutex.
        std::function<void(DWORD)> handler;
        {
            std::lock_guard<std::mutex> lock(d.mutex);
            handler = d.handler;
        }
        if (handler) handler(ControlOf(sig));
    }

    bool joined = false;
    {
        std::unique_lock<std::mutex> lock(d.mutex);
        joined = d.mainEnded.wait_for(lock, std::chrono::milliseconds(mainGraceMs), [&d] { return d.mainDone; });
    }
    if (joined) {
        mainThread.join();
    } else {
        mainThread.detach();  // ended with the process, as Windows ends it
    }
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        d.active = false;
        d.handler = nullptr;
    }
    return ERROR_SUCCESS;
}

bool RegisterServiceControlHandler(const std::string& name, const std::function<void(DWORD)>& handler) {
    Dispatcher& d = D();
    std::lock_guard<std::mutex> lock(d.mutex);
    if (!d.active || d.name != name) return false;
    d.handler = handler;
    return true;
}

bool ReportServiceState(DWORD state) {
    Dispatcher& d = D();
    std::lock_guard<std::mutex> lock(d.mutex);
    if (!d.active) return false;
    d.state = state;
    return true;
}

bool SendServiceControl(ProcessId pid, DWORD control) {
    int sig = control == kServiceControlStop ? SIGTERM : control == kServiceControlShutdown ? SIGPWR : 0;
    // A pid of 0 would signal the caller's whole process group, and signal 0 would only test that
    // the process exists.
    if (sig == 0 || pid == 0) return false;
    return ::kill(static_cast<pid_t>(pid), sig) == 0;
}

}  // namespace platform
