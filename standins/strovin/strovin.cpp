/*
 * Programs are started through the platform layer, and the caller gets a record whose process
 * handle is a number made up here. Waiting, terminating and closing look that number up in one
 * table guarded by a mutex. An entry stays after its process ends and goes only when the record is
 * closed, so a terminated process can still be waited on. The check by image name bypasses the
 * table and so also counts processes started elsewhere.
 */
#include "strovin/strovin.h"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/process.h"

namespace {

// Started processes by handle value; handle values are never reused, so a
// stale record can never reach a later process that got the same id.
std::mutex g_lock;
// Ownership is shared so that closing a record cannot destroy a child that another thread is still
// waiting on.
std::map<std::uintptr_t, std::shared_ptr<platform::ChildProcess>> g_procs;
// Starting above zero keeps null free to mean an empty record; the first start gets 0x100, the
// next 0x101.
std::uintptr_t g_nextHandle = 0x100;

// Returns null for an unknown handle. The lock ends with this call, so a long wait on the result
// does not block other callers.
std::shared_ptr<platform::ChildProcess> Find(HANDLE h) {
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_procs.find(reinterpret_cast<std::uintptr_t>(h));
    return it == g_procs.end() ? nullptr : it->second;
}

int Start(const char16_t* programPath, const char16_t* workDir, STARTUPINFOW* si, PROCESS_INFORMATION* pi) {
    // Clearing comes first, so every failure return below leaves an empty record.
    if (pi) *pi = PROCESS_INFORMATION{};
    if (si) si->cb = sizeof(STARTUPINFOW);
    // Without a record nobody could wait on or end the process, so nothing is started.
    if (!programPath || !pi) return 0;
    std::filesystem::path program{std::u16string(programPath)};
    std::filesystem::path folder = workDir ? std::filesystem::path{std::u16string(workDir)} : std::filesystem::path();
    std::unique_ptr<platform::ChildProcess> child = platform::StartProcess(program, {}, folder);
    if (!child) return 0;
    // Taken only after the start, and covers both the counter and the table.
    std::lock_guard<std::mutex> guard(g_lock);
    const std::uintptr_t handle = g_nextHandle++;
    pi->hProcess = reinterpret_cast<HANDLE>(handle);
    pi->hThread = nullptr;
    // Has to be read before child is moved into the table, which leaves it null.
    pi->dwProcessId = child->Id();
    pi->dwThreadId = 0;
    g_procs.emplace(handle, std::shared_ptr<platform::ChildProcess>(std::move(child)));
    return 1;
}

}  // namespace

int StartExternalProc(const char16_t* programPath, const char16_t* workDir, STARTUPINFOW* si,
                      PROCESS_INFORMATION* pi) {
    return Start(programPath, workDir, si, pi);
}

int StartExternalProcEx(const char16_t* programPath, const char16_t* workDir, STARTUPINFOW* si,
                        PROCESS_INFORMATION* pi) {
    return Start(programPath, workDir, si, pi);
}

int CheckProcStatus(const char16_t* imageName) {
    if (!imageName) return 1;
    const std::string name = std::filesystem::path{std::u16string(imageName)}.string();
    return platform::CountProcessesByImage(name) > 0 ? 0 : 1;
}

int TerminateExternalProc(PROCESS_INFORMATION pi) {
    auto child = Find(pi.hProcess);
    if (!child || !child->Terminate(1)) return 0;
    // Gives the process up to 5000 ms to go; the outcome does not change the return value.
    child->Wait(5000);
    return 1;
}

DWORD WaitExternalProc(const PROCESS_INFORMATION& pi, DWORD timeoutMs) {
    auto child = Find(pi.hProcess);
    if (!child) return WAIT_OBJECT_0;
    return child->Wait(timeoutMs);
}

void CloseExternalProc(PROCESS_INFORMATION* pi) {
    // The handle is null after a close, so closing the same record twice does nothing.
    if (!pi || !pi->hProcess) return;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // Copies of the record keep the old number, but it no longer finds anything.
        g_procs.erase(reinterpret_cast<std::uintptr_t>(pi->hProcess));
    }
    *pi = PROCESS_INFORMATION{};
}
