/*
 * Keeps services as plain files in a folder under the run folder: a .svc file whose first line
 * names the program, and a .pid file written at start. No state is held in memory, so query, start
 * and stop each read the definition, then decide from the pid file whether the service runs. Start
 * records the new process there; stop signals it and removes the file.
 */
#include "platform/service.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "internal.h"
#include "platform/process.h"

namespace platform {
namespace {

bool ValidName(const std::string& name) {
    // The name becomes part of a file name, so separators and a leading dot are refused. At 200
    // characters the longest suffix, .pid.tmp, gives 208, below the usual limit of 255.
    if (name.empty() || name.size() > 200 || name[0] == '.') return false;
    for (char c : name)
        if (c == '/' || c == '\\' || c == '\0' || c == '\n' || c == '\r') return false;
    return true;
}

std::filesystem::path ServicesDir() { return RunDir() / "services"; }

// The program of service `name`; false when the service is not defined.
bool ServiceProgram(const std::string& name, std::filesystem::path* program) {
    if (!ValidName(name)) return false;
    std::string text;
    if (!posix::ReadSmallFile(ServicesDir() / (name + ".svc"), &text, 4096)) return false;
    std::string line = text.substr(0, text.find('\n'));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
        line.pop_back();
    line.erase(0, line.find_first_not_of(" \t"));
    if (line.empty()) return false;
    std::filesystem::path p = line;
    *program = p.is_absolute() ? p : InstallDir() / p;
    return true;
}

bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code ec;
    return !a.empty() && !b.empty() && std::filesystem::equivalent(a, b, ec);
}

// The pid of the running service process, 0 when it does not run.
ProcessId RunningPid(const std::string& name, const std::filesystem::path& program) {
    std::string text;
    if (!posix::ReadSmallFile(ServicesDir() / (name + ".pid"), &text, 64)) return 0;
    unsigned long pid = std::strtoul(text.c_str(), nullptr, 10);
    // The upper bound keeps the value positive as a pid_t, since kill takes a negative number as a
    // process group. Text without digits parses to 0 and "-1" wraps to a huge value; both count as
    // not running.
    if (pid == 0 || pid > 0x7FFFFFFF || !IsProcessRunning(static_cast<ProcessId>(pid))) return 0;
    // A recycled pid belongs to some other program.
    if (!SameFile(ProcessProgramPath(static_cast<ProcessId>(pid)), program)) return 0;
    return static_cast<ProcessId>(pid);
}

}  // namespace

DWORD QueryServiceState(const std::string& name, DWORD* state) {
    std::filesystem::path program;
    if (!ServiceProgram(name, &program)) return ERROR_SERVICE_DOES_NOT_EXIST;
    if (state) *state = RunningPid(name, program) != 0 ? SERVICE_RUNNING : SERVICE_STOPPED;
    return ERROR_SUCCESS;
}

DWORD StartServiceByName(const std::string& name) {
    std::filesystem::path program;
    if (!ServiceProgram(name, &program)) return ERROR_SERVICE_DOES_NOT_EXIST;
    if (RunningPid(name, program) != 0) return ERROR_SERVICE_ALREADY_RUNNING;
    DWORD error = ERROR_SUCCESS;
    auto child = StartProcess(program, {}, program.parent_path(), &error);
    // If StartProcess left error at success, a fixed code is returned, so a failed start is never
    // reported as success.
    if (!child) return error == ERROR_SUCCESS ? ERROR_FILE_NOT_FOUND : error;
    std::filesystem::path pidFile = ServicesDir() / (name + ".pid");
    // The rename replaces the pid file in one step, so a reader never sees it half written.
    std::filesystem::path tmp = pidFile;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << child->Id() << "\n";
    }
    std::error_code ec;
    std::filesystem::rename(tmp, pidFile, ec);
    return ec ? ERROR_WRITE_FAULT : ERROR_SUCCESS;
}

DWORD StopServiceByName(const std::string& name, DWORD timeoutMs) {
    std::filesystem::path program;
    if (!ServiceProgram(name, &program)) return ERROR_SERVICE_DOES_NOT_EXIST;
    ProcessId pid = RunningPid(name, program);
    if (pid == 0) return ERROR_SERVICE_NOT_ACTIVE;
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    unsigned long long start = posix::SteadyMs();
    while (IsProcessRunning(pid)) {
        // An ended child keeps its pid until it is reaped, so one started by this process could
        // seem to run until the time-out.
        posix::ReapDroppedChildren();
        if (posix::PollTimeout(timeoutMs, start) == 0) {
            ::kill(static_cast<pid_t>(pid), SIGKILL);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    posix::ReapDroppedChildren();
    std::error_code ec;
    std::filesystem::remove(ServicesDir() / (name + ".pid"), ec);
    return ERROR_SUCCESS;
}

}  // namespace platform
