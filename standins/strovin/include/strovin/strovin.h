// Strovin: the process-launch library the services use to start the system's
// programs, ask whether a program runs and end a program they started.
#pragma once

#include <cstdint>

#include "platform/wintypes.h"

#ifndef _WIN32
typedef void* HANDLE;

struct STARTUPINFOW {
    DWORD cb = sizeof(STARTUPINFOW);
    DWORD dwFlags = 0;
    WORD wShowWindow = 0;
    const char16_t* lpDesktop = nullptr;
};

struct PROCESS_INFORMATION {
    HANDLE hProcess = nullptr;
    HANDLE hThread = nullptr;
    DWORD dwProcessId = 0;
    DWORD dwThreadId = 0;
};
#endif

// Start the program, without arguments, in the working folder and fill both
// records. 1 when it started, 0 when it did not (the records are then cleared).
int StartExternalProc(const char16_t* programPath, const char16_t* workDir, STARTUPINFOW* si,
                      PROCESS_INFORMATION* pi);
int StartExternalProcEx(const char16_t* programPath, const char16_t* workDir, STARTUPINFOW* si,
                        PROCESS_INFORMATION* pi);

// 0 while a process with this image name ("NOVIQTray.exe") runs, 1 when none does.
int CheckProcStatus(const char16_t* imageName);

// Ends the process of an earlier start. 0 when it could not be ended (unknown
// record, already ended), else 1.
int TerminateExternalProc(PROCESS_INFORMATION pi);

// The counterparts of waiting on and closing the handles of a start's record.
// A record's handle names exactly the process it started, even after that
// process ended and its id was given to another one.
// WAIT_OBJECT_0 once the process has ended (or the record is empty or
// unknown), WAIT_TIMEOUT while it still runs after timeoutMs.
DWORD WaitExternalProc(const PROCESS_INFORMATION& pi, DWORD timeoutMs);
// Releases the record's handles and clears it; an empty record is left alone.
void CloseExternalProc(PROCESS_INFORMATION* pi);
