// Processes: start without a shell, image-name lookup as a Toolhelp snapshot
// gives it, termination and exit status; the running program and the
// installation folder.
//
// Image names are Windows names: "NOVIQTray.exe" names the executable file
// "NOVIQTray" (a file that really ends in ".exe" matches as well). Image
// name comparisons ignore case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/wintypes.h"

namespace platform {

typedef DWORD ProcessId;

// The record of a started process (PROCESS_INFORMATION). Destroying it does
// not end the process.
class ChildProcess {
public:
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    ProcessId Id() const;
    bool IsRunning();
    // Ends the process at once (TerminateProcess). exitCode becomes its exit
    // code. false when it had ended already or cannot be ended.
    bool Terminate(DWORD exitCode);
    // Waits up to timeoutMs for the end: WAIT_OBJECT_0 or WAIT_TIMEOUT.
    DWORD Wait(DWORD timeoutMs);
    // STILL_ACTIVE while running; then the exit code (a process ended by a
    // signal reports 128 + the signal number, one ended by Terminate() the
    // code given there).
    DWORD ExitCode();

    struct Impl;
    explicit ChildProcess(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

// Starts `program` with the arguments `args` (argv[1..]; argv[0] is the
// program path) in `workDir` (empty: the caller's working folder). No shell is
// involved. A program path ending in ".exe" that does not exist as such
// starts the file without the suffix. nullptr on failure, *error (optional)
// then holds ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ...
std::unique_ptr<ChildProcess> StartProcess(const std::filesystem::path& program,
                                           const std::vector<std::string>& args,
                                           const std::filesystem::path& workDir,
                                           DWORD* error = nullptr);

// Starts `program` as StartProcess does, with its standard output and error on
// a pipe whose read end only this process holds, and reads into *output until
// the program closes its output, maxBytes arrived or timeoutMs passed; a
// program still running then is ended. false when it could not be started.
bool RunProgramForOutput(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const std::filesystem::path& workDir, std::size_t maxBytes, DWORD timeoutMs,
                         std::string* output);

// CreateProcessAsUser with the token of the user logged on to session
// `sessionId` (WTSQueryUserToken): starts `program` as StartProcess does, but
// with that user's account, groups and rights only. Here the user is
// SessionUserName's, taken from the account database. With logind the
// program gets what a program the user starts in that session has, as the
// desktop gave it to the user's systemd manager: DISPLAY, XAUTHORITY,
// WAYLAND_DISPLAY, DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR,
// XDG_SESSION_TYPE and XDG_CURRENT_DESKTOP, with HOME, USER and LOGNAME of the
// account and XDG_SESSION_ID; the caller's own values of these names are never
// passed on, its other variables are. What the user controls (the runtime
// folder, the user's bus) is looked at only by a program run as the user
// (noviq-session-env of the installation folder); the start waits for its
// answer about a second at most and never for the program itself. Without an
// answer in time, DISPLAY is the session's display in logind, XDG_RUNTIME_DIR
// logind's runtime folder (unless the user's look found it missing) and the
// cookie the account's ~/.Xauthority. Without a
// user for the session the start fails with ERROR_NO_TOKEN; it never falls
// back to the caller's own rights.
std::unique_ptr<ChildProcess> StartProcessAsSessionUser(DWORD sessionId, const std::filesystem::path& program,
                                                        const std::vector<std::string>& args,
                                                        const std::filesystem::path& workDir,
                                                        DWORD* error = nullptr);

// A program file read once into memory that nobody can change (Windows: the
// file held open without write or delete sharing until the start), so that
// the bytes a caller checks are the bytes that run.
class SealedProgram {
public:
    // nullptr when the file cannot be read or holds more than maxBytes; *error
    // (optional) then holds the reason.
    static std::unique_ptr<SealedProgram> Load(const std::filesystem::path& file, std::size_t maxBytes,
                                               DWORD* error = nullptr);
    ~SealedProgram();
    SealedProgram(const SealedProgram&) = delete;
    SealedProgram& operator=(const SealedProgram&) = delete;

    const std::string& Bytes() const;
    // Starts these bytes as StartProcess would start the file (argv[0] its
    // path), never another file of that name.
    std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& args, const std::filesystem::path& workDir,
                                        DWORD* error = nullptr);

    struct Impl;
    explicit SealedProgram(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

// ShellExecute with the "runas" verb (elevated). A plain start here.
std::unique_ptr<ChildProcess> StartProcessElevated(const std::filesystem::path& program,
                                                   const std::vector<std::string>& args,
                                                   const std::filesystem::path& workDir,
                                                   DWORD* error = nullptr);

// Runs a command file (a generated .bat / .cmd) in its own folder and waits
// for its end. Here it runs under /bin/sh; the lines we generate are shell
// compatible. true when it ran; *exitCode its exit code.
bool RunCommandFile(const std::filesystem::path& file, DWORD* exitCode);

struct ProcessEntry {
    ProcessId pid = 0;
    ProcessId parentPid = 0;
    std::string imageName;   // "NOVIQTray.exe" (always with ".exe")
};

// All processes of the machine (a Toolhelp snapshot). Ended processes that
// are not yet reaped are left out.
std::vector<ProcessEntry> ListProcesses();
// Pids of the processes with this image name ("X.exe" or "X"), case-insensitive.
std::vector<ProcessId> FindProcessesByImage(const std::string& imageName);
int CountProcessesByImage(const std::string& imageName);

bool IsProcessRunning(ProcessId pid);
// "taskkill /f /im <image> [/t]" without a command interpreter: ends every
// process of this image name (never the caller) and, with `withChildren`,
// all their descendants. The number of processes ended.
int TerminateProcessesByImage(const std::string& imageName, bool withChildren);
// Name of the account process `pid` runs as; empty when unknown.
std::string ProcessUserName(ProcessId pid);
// Ends any process by id (OpenProcess + TerminateProcess). false when it
// does not exist or cannot be ended.
bool TerminateProcessById(ProcessId pid, DWORD exitCode);
ProcessId CurrentProcessId();
// Ends this process as a Windows process ends, its other threads stopped where
// they are: flushes the standard streams, then exits with `code` without
// unwinding. In the AddressSanitizer build the leak check runs first (a leak
// ends the process with the sanitizer's exit code instead).
[[noreturn]] void EndProcess(int code);
// GetProcessTimes: user and kernel CPU time of process `pid` so far, in
// milliseconds; false when unknown.
bool ProcessCpuTimes(ProcessId pid, double* userMs, double* kernelMs);
// Full path of the executable file of process `pid` (empty when unknown).
std::filesystem::path ProcessProgramPath(ProcessId pid);
// How many handles (files, sockets) this process may hold open at once; 0 when
// there is no such limit or it is unknown.
std::size_t MaxOpenHandles();

// What a running process holds: its resident memory (working set), open handles
// (files, sockets) and threads.
struct ProcessCounters {
    std::uint64_t residentBytes = 0;
    std::size_t handles = 0;
    std::size_t threads = 0;
};
// false when the process does not exist or cannot be looked at.
bool ReadProcessCounters(ProcessId pid, ProcessCounters* out);

// Environment setting that names the installation folder (tools, tests).
constexpr const char* kInstallDirEnv = "NOVIQ_INSTALL_DIR";

// Full path of the running program (GetModuleFileName(NULL)).
std::filesystem::path CurrentProgramPath();
// Installation folder: env NOVIQ_INSTALL_DIR when set, else the running
// program's folder.
std::filesystem::path InstallDir();
// <install dir>/run: the folder of this layer's endpoints and settings
// (windows, console_session, com_ports, services, single-instance locks).
// Created on demand by the facilities that need it.
std::filesystem::path RunDir();

}  // namespace platform
