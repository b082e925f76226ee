#include "session_env.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "account.h"
#include "internal.h"
#include "platform/process.h"

namespace platform {
namespace posix {

bool ParseSessionEnvAnswer(std::string_view bytes, SessionFacts* facts) {
    *facts = SessionFacts();
    if (bytes.size() > kSessionEnvMaxBytes) return false;
    SessionFacts got;
    std::map<std::string, std::string> pending;
    bool ended = false;
    std::size_t pos = 0;
    for (int index = 0;; ++index) {
        const std::size_t nul = bytes.find('\0', pos);
        if (nul == std::string_view::npos) break;   // cut off at the deadline: not a record
        const std::string_view record = bytes.substr(pos, nul - pos);
        pos = nul + 1;
        if (index == 0) {
            if (record != "folder=1" && record != "folder=0") return false;
            got.folder = record == "folder=1" ? SessionFacts::Folder::kOwn : SessionFacts::Folder::kNotOwn;
            continue;
        }
        if (ended) return false;
        if (record == "end") {
            ended = true;
            continue;
        }
        if (record.substr(0, 4) != "env:") return false;
        const std::string_view entry = record.substr(4);
        const std::size_t eq = entry.find('=');
        if (eq == std::string_view::npos || !IsSessionEnvName(entry.substr(0, eq)) ||
            entry.find('\n', eq) != std::string_view::npos)
            return false;
        pending[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
    }
    if (ended) {
        got.managerAnswered = true;
        got.values = std::move(pending);
    }
    *facts = std::move(got);
    return true;
}

namespace {

using Clock = std::chrono::steady_clock;

// A child killed at the deadline normally ends at once; one stuck in a file
// system that does not answer is left to ReapDroppedChildren.
constexpr int kReapTries = 20;

// The last child that did not end when killed. While it is stuck, no other
// is started: each would only join it, one more process at every attempt.
std::mutex g_stuckMutex;
int g_stuck = 0;

// In the forked child: only async-signal-safe calls until the exec.
[[noreturn]] void RunAsAccount(const Account& account, int program, int out, int null, char* const argv[],
                               char* const envp[]) {
    ResetChildSignals();
    if (BecomeAccount(account) != 0) ::_exit(1);
    // The process is the account's from now on: nothing of ours but the
    // pipe reaches it.
    if (::dup2(null, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(null, STDERR_FILENO) < 0)
        ::_exit(1);
    ::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
    if (::chdir("/") != 0) ::_exit(1);
    ::fexecve(program, argv, envp);
    ::_exit(127);
}

}  // namespace

bool ReadSessionFacts(const Account& account, const std::string& runtimeFolder, bool askManager, DWORD timeoutMs,
                      SessionFacts* facts) {
    *facts = SessionFacts();
    std::lock_guard<std::mutex> stuckLock(g_stuckMutex);
    ReapDroppedChildren();
    if (g_stuck != 0 && IsDroppedChild(g_stuck)) return false;
    g_stuck = 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const std::string programPath = (InstallDir() / kSessionEnvProgram).string();
    std::vector<std::string> argStore = {programPath, runtimeFolder, askManager ? "bus" : "nobus",
                                         std::to_string(timeoutMs)};
    std::vector<char*> argv;
    for (std::string& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    char* envp[] = {nullptr};

    // Opened here, as the caller: the account need not reach the installation folder.
    const int program = ::open(programPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (program < 0) return false;
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    int pipeFds[2] = {-1, -1};
    if (null < 0 || ::pipe2(pipeFds, O_CLOEXEC) != 0) {
        ::close(program);
        if (null >= 0) ::close(null);
        return false;
    }
    const pid_t pid = ::fork();
    if (pid == 0) RunAsAccount(account, program, pipeFds[1], null, argv.data(), envp);
    ::close(pipeFds[1]);
    ::close(program);
    ::close(null);

    std::string answer;
    char buf[4096];
    while (pid > 0 && answer.size() <= kSessionEnvMaxBytes) {
        const long long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{pipeFds[0], POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        bool reaped = false;
        for (int i = 0; i < kReapTries && !reaped; ++i) {
            const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
            reaped = r == pid || (r < 0 && errno != EINTR);
            if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!reaped) {
            DropChild(pid);
            g_stuck = pid;
        }
    }
    return ParseSessionEnvAnswer(answer, facts) && facts->folder != SessionFacts::Folder::kUnknown;
}

}  // namespace posix
}  // namespace platform
