/*
 * Starts, watches, ends and inspects Linux processes behind an interface that speaks Windows error
 * codes and wait results. Starts take one of two routes: posix_spawn for a plain start, or fork
 * with an error pipe when the child must first do work of its own, such as changing account or
 * running a sealed memory file. Both yield a ChildProcess, which learns of the end by polling
 * waitpid. One destroyed while its process runs leaves the pid on a shared list, which later
 * starts and terminations reap. The queries read /proc anew on each call, so their answers are
 * snapshots.
 */
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include "account.h"
#include "internal.h"
#include "logind.h"
#include "platform/session.h"

#if defined(NOVIQ_LEAK_CHECK)
#include <sanitizer/lsan_interface.h>
#endif

extern char** environ;

namespace platform {

namespace {

std::mutex g_droppedMutex;
// Pids of children whose ChildProcess went away while they still ran. The list is not destroyed,
// so an object that dies during process exit can still add to it. Hold g_droppedMutex for as long
// as the returned reference is used.
std::vector<pid_t>& Dropped() {
    static std::vector<pid_t>* list = new std::vector<pid_t>;
    return *list;
}

// The size test is strict, so a name that is just ".exe" does not count and StripExe cannot turn a
// non-empty name into an empty one.
bool EndsWithExe(const std::string& s) {
    return s.size() > 4 && posix::AsciiLower(s.substr(s.size() - 4)) == ".exe";
}

std::string StripExe(const std::string& s) { return EndsWithExe(s) ? s.substr(0, s.size() - 4) : s; }

// State letter and parent pid from /proc/<pid>/stat; false when gone.
bool ReadStat(ProcessId pid, char* state, ProcessId* parent, std::string* comm) {
    std::string text;
    if (!posix::ReadSmallFile("/proc/" + std::to_string(pid) + "/stat", &text, 4096)) return false;
    auto open = text.find('(');
    // The command name may itself hold spaces and parentheses, so the last ')' ends it. In "42 (a)
    // b) S 7" the name is "a) b", the state letter stands two characters after that ')' and the
    // parent pid starts four after it.
    auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > text.size())
        return false;
    if (comm) *comm = text.substr(open + 1, close - open - 1);
    if (state) *state = text[close + 2];
    if (parent) *parent = static_cast<ProcessId>(std::strtoul(text.c_str() + close + 4, nullptr, 10));
    return true;
}

// The program file's name; when its link cannot be read (another account's
// process seen without privileges), argv[0], then the kernel's short name.
std::string ExeBaseName(ProcessId pid, const std::string& comm) {
    std::filesystem::path exe = ProcessProgramPath(pid);
    if (!exe.empty()) return exe.filename().string();
    std::string cmdline;
    if (posix::ReadSmallFile("/proc/" + std::to_string(pid) + "/cmdline", &cmdline, 4096)) {
        // The arguments in cmdline are separated by NUL bytes, so the text before the first one is
        // argv[0]. A kernel thread has an empty cmdline and ends up with comm.
        std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
        std::string base = std::filesystem::path(argv0).filename().string();
        if (!base.empty()) return base;
    }
    return comm;
}

// A process ended by a signal gets 128 plus the signal number, as shells report it: SIGKILL,
// number 9, gives 137.
DWORD DecodeStatus(int status) {
    if (WIFEXITED(status)) return static_cast<DWORD>(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return 128u + static_cast<DWORD>(WTERMSIG(status));
    return 0;
}

}  // namespace

// State of one child, shared by the ChildProcess methods under the mutex. Once reaped is true the
// kernel may give the pid to another process, so it must not be signalled or waited for any more;
// holding the mutex across the poll and the kill in Terminate keeps that rule.
struct ChildProcess::Impl {
    pid_t pid = 0;
    std::mutex mutex;
    bool reaped = false;
    DWORD exitCode = STILL_ACTIVE;
    // Set once SIGKILL has been sent, so that the code given to Terminate is reported in place of
    // the 137 that the signal would decode to.
    bool terminated = false;
    DWORD terminateCode = 0;

    // Collects the exit status when the process has ended. Caller holds mutex.
    bool PollLocked() {
        if (reaped) return true;
        int status = 0;
        // WNOHANG makes waitpid return 0 at once while the child runs, which leaves reaped false
        // and exitCode at STILL_ACTIVE.
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            reaped = true;
            exitCode = terminated ? terminateCode : DecodeStatus(status);
        } else if (r < 0 && errno == ECHILD) {
            reaped = true;   // reaped elsewhere: the status is lost
            exitCode = terminated ? terminateCode : 0;
        }
        return reaped;
    }
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Neither ends the process nor waits for it. A child still running goes on the dropped list,
// because without a later waitpid it would stay a zombie after its end.
ChildProcess::~ChildProcess() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (!impl_->PollLocked()) posix::DropChild(impl_->pid);
}

ProcessId ChildProcess::Id() const { return static_cast<ProcessId>(impl_->pid); }

bool ChildProcess::IsRunning() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return !impl_->PollLocked();
}

// Sends the signal without waiting for the end, so ExitCode can still give STILL_ACTIVE until a
// later poll has reaped the child. Returns false when the process had already ended, and its own
// exit code then stands.
bool ChildProcess::Terminate(DWORD exitCode) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->PollLocked()) return false;
    if (::kill(impl_->pid, SIGKILL) != 0) return false;
    impl_->terminated = true;
    impl_->terminateCode = exitCode;
    return true;
}

// Polls with a pause that grows from 1 ms to 10 ms, so a short run is noticed quickly and a long
// one costs little. The mutex is free during the sleep, which lets another thread call Terminate
// meanwhile. The process is looked at before the time is, so even an expired wait checks it once.
DWORD ChildProcess::Wait(DWORD timeoutMs) {
    unsigned long long start = posix::SteadyMs();
    unsigned pause = 1;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(impl_->mutex);
            if (impl_->PollLocked()) return WAIT_OBJECT_0;
        }
        int left = posix::PollTimeout(timeoutMs, start);
        if (left == 0) return WAIT_TIMEOUT;
        // A negative left puts no bound on the pause; otherwise the sleep is cut to the time that
        // remains, so 3 ms left with a pause of 10 sleeps 3.
        unsigned step = left < 0 ? pause : std::min<unsigned>(pause, static_cast<unsigned>(left));
        std::this_thread::sleep_for(std::chrono::milliseconds(step));
        if (pause < 10) ++pause;
    }
}

DWORD ChildProcess::ExitCode() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->PollLocked();
    return impl_->exitCode;
}

namespace posix {
void DropChild(int pid) {
    std::lock_guard<std::mutex> lock(g_droppedMutex);
    Dropped().push_back(static_cast<pid_t>(pid));
}

// Answers from the list alone: a child that has ended still counts as dropped until
// ReapDroppedChildren collects it.
bool IsDroppedChild(int pid) {
    std::lock_guard<std::mutex> lock(g_droppedMutex);
    const auto& list = Dropped();
    return std::find(list.begin(), list.end(), static_cast<pid_t>(pid)) != list.end();
}

void ReapDroppedChildren() {
    std::lock_guard<std::mutex> lock(g_droppedMutex);
    auto& list = Dropped();
    for (std::size_t i = 0; i < list.size();) {
        pid_t r = ::waitpid(list[i], nullptr, WNOHANG);
        // ECHILD means the status was collected elsewhere. The entry has to go then too, since the
        // number may later belong to an unrelated process.
        if (r == list[i] || (r < 0 && errno == ECHILD)) {
            // Order does not matter here, so the last entry fills the gap, and i stays put because
            // that entry has not been looked at yet.
            list[i] = list.back();
            list.pop_back();
        } else {
            ++i;
        }
    }
}
}  // namespace posix

namespace {

// The executable to run for `program` ("X.exe" may name the file "X") and
// a check of the working folder; false with *error set.
bool ResolveProgram(const std::filesystem::path& program, const std::filesystem::path& workDir,
                    std::filesystem::path* exe, DWORD* error) {
    std::error_code ec;
    *exe = std::filesystem::absolute(program, ec);
    if (ec || program.empty()) {
        if (error) *error = ERROR_INVALID_PARAMETER;
        return false;
    }
    // The name as given wins when it exists. Otherwise "/opt/Tool.exe" becomes "/opt/Tool", and
    // the access check below decides whether that one can be run.
    if (EndsWithExe(exe->filename().string()) && !std::filesystem::exists(*exe, ec))
        exe->replace_filename(StripExe(exe->filename().string()));
    // This asks on behalf of the calling process. When the program is to run under another
    // account, that account's own right to run it shows only at execve.
    if (::access(exe->c_str(), X_OK) != 0) {
        if (error) *error = posix::WinErrorFromErrno(errno);
        return false;
    }
    if (!workDir.empty() && !std::filesystem::is_directory(workDir, ec)) {
        if (error) *error = ERROR_PATH_NOT_FOUND;
        return false;
    }
    return true;
}

// argv of a start: the program path, then the arguments; the pointers refer
// into *store.
std::vector<char*> MakeArgv(const std::filesystem::path& exe, const std::vector<std::string>& args,
                            std::vector<std::string>* store) {
    store->reserve(args.size() + 1);
    store->push_back(exe.string());
    store->insert(store->end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Pointers are taken only once *store is complete: short strings keep their characters inside
    // the string object, so a later reallocation would leave argv dangling. For the same reason
    // *store must stay unchanged until the start is done.
    for (auto& a : *store) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

// outFd >= 0: the child's standard output and error go to it.
std::unique_ptr<ChildProcess> Spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                                    const std::filesystem::path& workDir, DWORD* error, int outFd) {
    posix::ReapDroppedChildren();
    std::filesystem::path exe;
    if (!ResolveProgram(program, workDir, &exe, error)) return nullptr;
    std::vector<std::string> argStore;
    std::vector<char*> argv = MakeArgv(exe, args, &argStore);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the order they are added. The folder change does not disturb the program
    // path, which is already absolute, and the closing of descriptors from 3 up has to come after
    // outFd is duplicated.
    if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
    if (outFd >= 0) {
        // The pipe end passed in is close-on-exec, but a copy made by dup2 is not, so output and
        // error stay open in the program.
        posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, outFd, STDERR_FILENO);
    }
    // A child gets standard input, output and error only: an inherited lock
    // descriptor or listening socket would outlive us in it.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with default signal handling and nothing blocked,
    // whatever this thread had.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns its error number instead of setting errno, so rc is what gets
    // translated.
    if (rc != 0) {
        if (error) *error = posix::WinErrorFromErrno(rc);
        return nullptr;
    }
    auto impl = std::make_unique<ChildProcess::Impl>();
    impl->pid = pid;
    if (error) *error = ERROR_SUCCESS;
    return std::make_unique<ChildProcess>(std::move(impl));
}

// In the forked child: reports err on the pipe and ends.
[[noreturn]] void ReportChildError(int err, int reportFd) {
    // Only a write interrupted by a signal is repeated. An int is far below the size up to which
    // pipe writes are atomic, so the parent reads it whole or not at all.
    while (::write(reportFd, &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// In the forked child: only async-signal-safe calls. Reports errno on the
// pipe when it cannot become the account or run the program.
[[noreturn]] void ExecAsAccount(const posix::Account& account, const char* exe, char* const argv[], char* const envp[],
                                const char* workDir, int reportFd) {
    posix::ResetChildSignals();
    int err = 0;
    // The folder is entered before the account changes, so the caller's rights decide whether it
    // can be. The first failure skips the later steps and is the one reported.
    if (workDir != nullptr && ::chdir(workDir) != 0) err = errno;
    if (err == 0) err = posix::BecomeAccount(account);
    // The descriptors are marked close-on-exec rather than closed at once: reportFd must still
    // carry the errno of a failed execve, and it closes by itself when execve succeeds.
    if (err == 0) {
        // Nothing of the caller's open files reaches the other account.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execve(exe, argv, envp);
        err = errno;
    }
    ReportChildError(err, reportFd);
}

// Forks; the child runs child(reportFd), which execs or reports errno on
// reportFd. The started process, or nullptr with *error set.
template <class Child>
std::unique_ptr<ChildProcess> ForkAndExec(Child child, DWORD* error) {
    int fds[2];
    // The flag is set as the pipe is made, so a program started by another thread at this moment
    // cannot keep the write end open and hold up the read below.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        if (error) *error = posix::WinErrorFromErrno(errno);
        return nullptr;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // The child is expected not to return. If it did, _exit would end the copy without running
        // the parent's exit handlers or flushing its stdio buffers a second time.
        child(fds[1]);
        ::_exit(127);
    }
    ::close(fds[1]);
    if (pid < 0) {
        // Saved first, because close may change errno.
        const int err = errno;
        ::close(fds[0]);
        if (error) *error = posix::WinErrorFromErrno(err);
        return nullptr;
    }
    // The pipe closes unread on a successful exec; otherwise it carries errno.
    int childErr = 0;
    ssize_t got = 0;
    // Blocks until the child has either run the program or reported. End of file can arrive only
    // because the parent has closed its own write end above.
    do {
        got = ::read(fds[0], &childErr, sizeof childErr);
    } while (got < 0 && errno == EINTR);
    ::close(fds[0]);
    if (got > 0) {
        // The child has reported its error and is exiting. No ChildProcess will be made for it, so
        // it is reaped here.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        if (error) *error = posix::WinErrorFromErrno(childErr);
        return nullptr;
    }
    auto impl = std::make_unique<ChildProcess::Impl>();
    impl->pid = pid;
    if (error) *error = ERROR_SUCCESS;
    return std::make_unique<ChildProcess>(std::move(impl));
}

}  // namespace

// The argument list, environment and path texts are all built before the fork. In a process with
// several threads the child may make only async-signal-safe calls, which rules out allocating
// memory there.
std::unique_ptr<ChildProcess> StartProcessAsSessionUser(DWORD sessionId, const std::filesystem::path& program,
                                                        const std::vector<std::string>& args,
                                                        const std::filesystem::path& workDir, DWORD* error) {
    posix::ReapDroppedChildren();
    std::string user;
    posix::Account account;
    std::vector<std::string> sessionEnv, withheld;
    if (!posix::SessionUserEnvironment(sessionId, &user, &sessionEnv, &withheld) ||
        !posix::LookUpAccount(user, &account)) {
        if (error) *error = ERROR_NO_TOKEN;
        return nullptr;
    }
    std::filesystem::path exe;
    if (!ResolveProgram(program, workDir, &exe, error)) return nullptr;
    std::vector<std::string> argStore;
    std::vector<char*> argv = MakeArgv(exe, args, &argStore);
    const std::string exeText = exe.string();
    const std::string workText = workDir.string();
    const char* work = workDir.empty() ? nullptr : workText.c_str();
    // The caller's environment with the session's variables in place of its own;
    // what names the caller's own display access and user bus is not passed on.
    std::vector<std::string> envStore;
    if (!sessionEnv.empty()) {
        auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
        // Names not copied from the caller: these four even when the session does not set them,
        // the withheld ones, and each name the session sets. With DISPLAY=:1 in the caller and
        // DISPLAY=:0 in the session, the child sees only :0 and no name from the session appears
        // twice.
        std::vector<std::string> replaced = {"XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "XDG_RUNTIME_DIR"};
        replaced.insert(replaced.end(), withheld.begin(), withheld.end());
        for (const std::string& entry : sessionEnv) replaced.push_back(nameOf(entry));
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
            const std::string entry(*e);
            if (std::find(replaced.begin(), replaced.end(), nameOf(entry)) == replaced.end()) envStore.push_back(entry);
        }
        envStore.insert(envStore.end(), sessionEnv.begin(), sessionEnv.end());
    }
    std::vector<char*> envp;
    // The pointers refer into envStore, which is complete by now and must not change before the
    // fork.
    for (std::string& entry : envStore) envp.push_back(entry.data());
    envp.push_back(nullptr);
    char* const* childEnv = sessionEnv.empty() ? environ : envp.data();
    return ForkAndExec(
        [&](int reportFd) { ExecAsAccount(account, exeText.c_str(), argv.data(), childEnv, work, reportFd); }, error);
}

struct SealedProgram::Impl {
    // Serves only as argv[0]. Start runs the memory file, so a later change to the file at this
    // path has no effect on it.
    std::filesystem::path path;
    std::string bytes;
    int fd = -1;   // sealed memory file holding bytes
    ~Impl() {
        if (fd >= 0) ::close(fd);
    }
};

SealedProgram::SealedProgram(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SealedProgram::~SealedProgram() = default;
// The reference is valid only as long as this SealedProgram lives.
const std::string& SealedProgram::Bytes() const { return impl_->bytes; }

std::unique_ptr<SealedProgram> SealedProgram::Load(const std::filesystem::path& file, std::size_t maxBytes,
                                                   DWORD* error) {
    auto impl = std::make_unique<Impl>();
    std::error_code ec;
    impl->path = std::filesystem::absolute(file, ec);
    const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        if (error) *error = posix::WinErrorFromErrno(errno);
        return nullptr;
    }
    struct stat st {};
    // The type is checked on the open descriptor, so the check and the reads concern the same file
    // even if the path is replaced meanwhile.
    bool ok = ::fstat(in, &st) == 0 && S_ISREG(st.st_mode);
    char buf[65536];
    while (ok) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        // A file over the limit is refused, not cut. With maxBytes 100000 and 65536 bytes held, a
        // block of 34465 would make 100001, so ok turns false and the loop ends.
        if (impl->bytes.size() + static_cast<std::size_t>(n) > maxBytes) ok = false;
        else impl->bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(in);
    if (!ok) {
        if (error) *error = ERROR_INVALID_DATA;
        return nullptr;
    }
    // A memory file sealed against any change: what runs is what was read.
    impl->fd = ::memfd_create("package", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    std::size_t done = 0;
    while (impl->fd >= 0 && done < impl->bytes.size()) {
        // A write may take fewer bytes than asked, so done moves on by what was accepted and the
        // loop goes on from there.
        const ssize_t n = ::write(impl->fd, impl->bytes.data() + done, impl->bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    // The seals come last, since F_SEAL_WRITE would refuse the program's own bytes. F_SEAL_SEAL
    // then fixes the set of seals itself. On a failure impl closes the descriptor as it goes out
    // of scope.
    if (impl->fd < 0 || done != impl->bytes.size() ||
        ::fchmod(impl->fd, 0500) != 0 ||
        ::fcntl(impl->fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        if (error) *error = posix::WinErrorFromErrno(errno);
        return nullptr;
    }
    if (error) *error = ERROR_SUCCESS;
    return std::make_unique<SealedProgram>(std::move(impl));
}

// May be called more than once: each start runs the same sealed descriptor, which stays open in
// this object.
std::unique_ptr<ChildProcess> SealedProgram::Start(const std::vector<std::string>& args,
                                                   const std::filesystem::path& workDir, DWORD* error) {
    posix::ReapDroppedChildren();
    std::error_code ec;
    if (!workDir.empty() && !std::filesystem::is_directory(workDir, ec)) {
        if (error) *error = ERROR_PATH_NOT_FOUND;
        return nullptr;
    }
    std::vector<std::string> argStore;
    std::vector<char*> argv = MakeArgv(impl_->path, args, &argStore);
    const std::string workText = workDir.string();
    const char* work = workDir.empty() ? nullptr : workText.c_str();
    const int fd = impl_->fd;
    return ForkAndExec(
        [&](int reportFd) {
            posix::ResetChildSignals();
            if (work != nullptr && ::chdir(work) != 0) ReportChildError(errno, reportFd);
            // Nothing of ours reaches the program but its own bytes: a
            // script's interpreter reads them through the descriptor.
            ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
            // Has to follow close_range, which has just marked fd as well. The flag belongs to the
            // child's own descriptor table, so the parent's fd stays close-on-exec.
            if (::fcntl(fd, F_SETFD, 0) != 0) ReportChildError(errno, reportFd);
            ::fexecve(fd, argv.data(), environ);
            ReportChildError(errno, reportFd);
        },
        error);
}

std::unique_ptr<ChildProcess> StartProcess(const std::filesystem::path& program,
                                           const std::vector<std::string>& args,
                                           const std::filesystem::path& workDir, DWORD* error) {
    // With -1 no descriptor is redirected, and the child shares the caller's standard output and
    // error.
    return Spawn(program, args, workDir, error, -1);
}

// Gathers standard output and error together until the output ends, maxBytes is reached or the
// time is up, then kills a child that has not ended yet. True means that the program was started;
// it says nothing of its exit code or of whether the output is complete.
bool RunProgramForOutput(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const std::filesystem::path& workDir, std::size_t maxBytes, DWORD timeoutMs,
                         std::string* output) {
    if (output == nullptr) return false;
    output->clear();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    auto child = Spawn(program, args, workDir, nullptr, fds[1]);
    // Only the child keeps the write end: its end of output is our end of file.
    ::close(fds[1]);
    if (!child) {
        ::close(fds[0]);
        return false;
    }
    // One deadline covers all the reading. With a timeout of 2000 ms and 1500 already gone, the
    // next poll waits at most 500.
    const unsigned long long deadline = posix::SteadyMs() + timeoutMs;
    char buf[512];
    while (output->size() < maxBytes) {
        const unsigned long long now = posix::SteadyMs();
        if (now >= deadline) break;
        pollfd p{fds[0], POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(deadline - now));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        // Asks for no more than still fits: with maxBytes 600 and 512 bytes held, the next read
        // takes at most 88.
        const ssize_t n = ::read(fds[0], buf, std::min(sizeof buf, maxBytes - output->size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        output->append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (child->Wait(0) != WAIT_OBJECT_0) child->Terminate(1);
    // Reaps the child here, so its destructor finds it ended and puts nothing on the dropped list.
    child->Wait(INFINITE);
    return true;
}

std::unique_ptr<ChildProcess> StartProcessElevated(const std::filesystem::path& program,
                                                   const std::vector<std::string>& args,
                                                   const std::filesystem::path& workDir,
                                                   DWORD* error) {
    return StartProcess(program, args, workDir, error);
}

namespace {

// What cmd does before running a line that the shell would not: a leading "@"
// only hides the line's echo, and "echo off" / "echo on" switch that echo,
// which the shell never does. Other lines pass unchanged.
std::string BatchToShell(const std::string& text) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        std::size_t first = line.find_first_not_of(" \t");
        // One "@" goes and the blanks before it stay, so "  @echo off" becomes "  echo off", which
        // the test below then recognises.
        if (first != std::string::npos && line[first] == '@') line.erase(first, 1);
        std::string word = posix::AsciiLower(line);
        // On a line of blanks the search gives npos, which min turns into the whole length, so
        // word becomes empty. In the next step npos + 1 wraps to 0, which is a valid position to
        // erase from.
        word.erase(0, std::min(word.size(), word.find_first_not_of(" \t")));
        word.erase(word.find_last_not_of(" \t") + 1);
        // The line is emptied but its newline is still written below, so the line numbers in the
        // shell's messages match the file.
        if (word == "echo off" || word == "echo on") line.clear();
        out += line;
        if (end < text.size()) out += '\n';
        pos = end + 1;
    }
    return out;
}

}  // namespace

bool RunCommandFile(const std::filesystem::path& file, DWORD* exitCode) {
    std::error_code ec;
    std::filesystem::path full = std::filesystem::absolute(file, ec);
    if (ec || !std::filesystem::is_regular_file(full, ec)) return false;
    // Command files written for Windows end their lines with CR LF; the
    // shell gets the text without the CRs.
    std::string text;
    constexpr std::size_t kMaxScript = 100000;   // stays below one argument's limit
    // The size asked for is one byte above the limit, so a text cut off there still fails the size
    // test instead of being run in part.
    if (!posix::ReadSmallFile(full, &text, kMaxScript + 1) || text.size() > kMaxScript) return false;
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    // For "sh -c" the argument after the text becomes $0, so the script sees its own path there.
    // It runs in the folder of the command file.
    auto child = StartProcess("/bin/sh", {"-c", BatchToShell(text), full.string()}, full.parent_path());
    if (!child) return false;
    child->Wait(INFINITE);
    // A script that fails still gives true; its result is found only in *exitCode.
    if (exitCode) *exitCode = child->ExitCode();
    return true;
}

std::vector<ProcessEntry> ListProcesses() {
    std::vector<ProcessEntry> list;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return list;
    while (dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        unsigned long pid = std::strtoul(e->d_name, &end, 10);
        // Only names that are numbers throughout are processes: "self" yields no digits, and "12x"
        // leaves end at the "x".
        if (end == e->d_name || *end != '\0' || pid == 0) continue;
        char state = 0;
        ProcessId parent = 0;
        std::string comm;
        // A process may end between the directory read and this one; it is then left out.
        if (!ReadStat(static_cast<ProcessId>(pid), &state, &parent, &comm)) continue;
        if (state == 'Z' || state == 'X') continue;
        ProcessEntry entry;
        entry.pid = static_cast<ProcessId>(pid);
        entry.parentPid = parent;
        std::string base = ExeBaseName(entry.pid, comm);
        // Names are listed in the Windows form, so "sh" appears as "sh.exe" while "Tool.EXE" stays
        // as it is.
        entry.imageName = EndsWithExe(base) ? base : base + ".exe";
        list.push_back(std::move(entry));
    }
    ::closedir(dir);
    return list;
}

// Case and a trailing ".exe" are ignored on both sides, so "Tool.EXE" and "tool" find the same
// processes. An empty name matches none.
std::vector<ProcessId> FindProcessesByImage(const std::string& imageName) {
    std::vector<ProcessId> pids;
    std::string want = posix::AsciiLower(StripExe(imageName));
    if (want.empty()) return pids;
    for (const ProcessEntry& e : ListProcesses())
        if (posix::AsciiLower(StripExe(e.imageName)) == want) pids.push_back(e.pid);
    return pids;
}

int CountProcessesByImage(const std::string& imageName) {
    return static_cast<int>(FindProcessesByImage(imageName).size());
}

// A zombie counts as ended although its pid still exists.
bool IsProcessRunning(ProcessId pid) {
    if (pid == 0) return false;
    char state = 0;
    if (!ReadStat(pid, &state, nullptr, nullptr)) return false;
    return state != 'Z' && state != 'X';
}

bool TerminateProcessById(ProcessId pid, DWORD exitCode) {
    (void)exitCode;   // a POSIX process ended by a signal has no exit code of our choosing
    // This check also keeps pid 0 away from kill, which would take it to mean the caller's whole
    // process group.
    if (!IsProcessRunning(pid)) return false;
    bool ok = ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
    posix::ReapDroppedChildren();
    return ok;
}

int TerminateProcessesByImage(const std::string& imageName, bool withChildren) {
    const std::string want = posix::AsciiLower(StripExe(imageName));
    if (want.empty()) return 0;
    const ProcessId self = CurrentProcessId();
    const std::vector<ProcessEntry> all = ListProcesses();
    std::vector<ProcessId> victims;
    for (const ProcessEntry& e : all)
        if (e.pid != self && posix::AsciiLower(StripExe(e.imageName)) == want) victims.push_back(e.pid);
    // Descendants from the same snapshot, level by level.
    for (std::size_t i = 0; withChildren && i < victims.size(); ++i) {
        for (const ProcessEntry& e : all) {
            if (e.parentPid == victims[i] && e.pid != self &&
                std::find(victims.begin(), victims.end(), e.pid) == victims.end())
                victims.push_back(e.pid);
        }
    }
    // Counts the signals that were sent, without waiting for the processes to be gone.
    int ended = 0;
    for (ProcessId pid : victims)
        if (::kill(static_cast<pid_t>(pid), SIGKILL) == 0) ++ended;
    posix::ReapDroppedChildren();
    return ended;
}

std::string ProcessUserName(ProcessId pid) {
    std::string status;
    if (!posix::ReadSmallFile("/proc/" + std::to_string(pid) + "/status", &status, 16384)) return {};
    const auto at = status.find("\nUid:");
    if (at == std::string::npos) return {};
    // The newline in the search text ties the match to the start of a line, and the 5 skips
    // "\nUid:". Of the ids on that line the first, the real user id, is read.
    const uid_t uid = static_cast<uid_t>(std::strtoul(status.c_str() + at + 5, nullptr, 10));
    passwd pw{};
    passwd* result = nullptr;
    std::vector<char> buf(16384);
    // An unknown uid gives a return value of 0 with a null result, so both are tested. pw_name
    // points into buf and is copied into the returned string before buf goes.
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr) return {};
    return pw.pw_name;
}

[[noreturn]] void EndProcess(int code) {
    // std::_Exit runs no exit handlers or static destructors and need not flush stdio, so buffered
    // output is written out first.
    std::fflush(nullptr);
#if defined(NOVIQ_LEAK_CHECK)
    // std::_Exit skips the sanitizer's own check at exit.
    __lsan_do_leak_check();
#endif
    std::_Exit(code);
}

ProcessId CurrentProcessId() { return static_cast<ProcessId>(::getpid()); }

bool ProcessCpuTimes(ProcessId pid, double* userMs, double* kernelMs) {
    std::string stat;
    if (!posix::ReadSmallFile("/proc/" + std::to_string(pid) + "/stat", &stat, 4096)) return false;
    // Fields after the command name, which may hold spaces and parentheses.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream in(stat.substr(close + 1));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields are counted from 1, with the pid as 1 and the command name as 2, so the first word
    // after the ')' is 3. Fields 14 and 15 are the user and kernel time in clock ticks.
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    // A text that ends before field 15 leaves the stream failed, and the outputs stay untouched.
    if (!in) return false;
    // Milliseconds per tick: at 100 ticks a second one tick is 10 ms, so a utime of 250 gives
    // 2500.
    const double tick = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    *userMs = static_cast<double>(utime) * tick;
    *kernelMs = static_cast<double>(stime) * tick;
    return true;
}

// Empty when the link cannot be read, as for a process that is gone or one the caller may not look
// into.
std::filesystem::path ProcessProgramPath(ProcessId pid) {
    std::error_code ec;
    std::filesystem::path exe =
        std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec) return {};
    std::string s = exe.string();
    // The kernel adds this to the link once the program file has been removed or replaced. Cutting
    // it off lets a running program keep its path after that.
    const std::string deleted = " (deleted)";
    if (s.size() > deleted.size() && s.compare(s.size() - deleted.size(), deleted.size(), deleted) == 0)
        s.resize(s.size() - deleted.size());
    return s;
}

std::filesystem::path CurrentProgramPath() { return ProcessProgramPath(CurrentProcessId()); }

std::filesystem::path InstallDir() {
    const char* env = std::getenv(kInstallDirEnv);
    // A variable that is set but empty counts as unset, and the running program's own folder is
    // used.
    if (env != nullptr && *env != '\0') return std::filesystem::path(env);
    return CurrentProgramPath().parent_path();
}

std::filesystem::path RunDir() { return InstallDir() / "run"; }

bool ReadProcessCounters(ProcessId pid, ProcessCounters* out) {
    const std::string dir = "/proc/" + std::to_string(pid);
    std::string status;
    if (out == nullptr || !posix::ReadSmallFile(dir + "/status", &status, 1 << 16)) return false;
    ProcessCounters c;
    // Looks for the name between a newline and a colon, so it matches only at the start of a line.
    // A missing field gives 0, as VmRSS does for a kernel thread.
    auto field = [&](const char* name) -> std::uint64_t {
        const std::string key = std::string("\n") + name + ":";
        const std::size_t at = status.find(key);
        if (at == std::string::npos) return 0;
        return std::strtoull(status.c_str() + at + key.size(), nullptr, 10);
    };
    c.residentBytes = field("VmRSS") * 1024;  // given in kB
    c.threads = static_cast<std::size_t>(field("Threads"));
    std::error_code ec;
    // Each entry in fd is one open descriptor. For the calling process the count includes the one
    // this walk itself has open.
    for (std::filesystem::directory_iterator it(dir + "/fd", ec), end; !ec && it != end; it.increment(ec)) ++c.handles;
    // If the folder cannot be listed the whole call fails and *out stays as it was, rather than
    // showing too few handles.
    if (ec) return false;
    *out = c;
    return true;
}

std::size_t MaxOpenHandles() {
    struct rlimit limit {};
    // Zero stands both for no limit and for a limit that could not be read, so a caller must not
    // take it as a maximum. rlim_cur is the soft limit, the one the kernel enforces.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
    return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace platform
