// Windows base types, status codes and message numbers used across NOVIQ.
// On Windows these come from <windows.h>; elsewhere this header defines the
// same names with the same values and widths (DWORD is always 32 bits).
#pragma once

#include <cstdint>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#include <dbt.h>
#include <wtsapi32.h>
#else

// On 64-bit Linux `unsigned long` is 64 bits wide, so the fixed-width type is what keeps the
// Windows width; 32-bit wrap-around and all-ones values such as INFINITE depend on it.
typedef uint32_t DWORD;
// An integer, not a C++ bool: any non-zero value counts as true, so test against FALSE or zero
// rather than for equality with TRUE.
typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
// Signed, and the base of LSTATUS in registry.h, while the status codes below are unsigned DWORDs.
// The codes are small, so converting either way keeps their value.
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int32_t INT;
typedef uint32_t UINT;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uintptr_t WPARAM;
// Signed but pointer-wide: on a 64-bit build a DWORD of 0xFFFFFFFF stored here becomes 4294967295,
// not -1, so cast back to DWORD before comparing.
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Status codes (GetLastError / registry results).
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_BAD_FORMAT = 11;
constexpr DWORD ERROR_INVALID_DATA = 13;
constexpr DWORD ERROR_OUTOFMEMORY = 14;
constexpr DWORD ERROR_WRITE_FAULT = 29;
constexpr DWORD ERROR_READ_FAULT = 30;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_BROKEN_PIPE = 109;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_NO_DATA = 232;
// RegKey::Query reports a short buffer with this code, not with ERROR_INSUFFICIENT_BUFFER; a
// caller that grows its buffer and retries must test for this one.
constexpr DWORD ERROR_MORE_DATA = 234;
// Ends an enumeration that counts its index up from 0. It has the same number as STILL_ACTIVE, so
// a bare 259 means nothing without knowing which call gave it.
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD ERROR_NO_TOKEN = 1008;
constexpr DWORD ERROR_BADDB = 1009;
constexpr DWORD ERROR_BADKEY = 1010;
constexpr DWORD ERROR_CANTOPEN = 1011;
constexpr DWORD ERROR_CANTREAD = 1012;
constexpr DWORD ERROR_CANTWRITE = 1013;
constexpr DWORD ERROR_REGISTRY_CORRUPT = 1015;
constexpr DWORD ERROR_REGISTRY_IO_FAILED = 1016;
constexpr DWORD ERROR_KEY_DELETED = 1018;
constexpr DWORD ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr DWORD ERROR_HOTKEY_ALREADY_REGISTERED = 1409;
constexpr DWORD ERROR_INVALID_THREAD_ID = 1444;
constexpr DWORD ERROR_TIMEOUT = 1460;
constexpr DWORD ERROR_NOT_ENOUGH_QUOTA = 1816;

// Wait results and time-outs.
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_ABANDONED = 0x80;
// A wait result, distinct from the status code ERROR_TIMEOUT (1460); HiddenWindow::Receive returns
// this one.
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
// Same bits as WAIT_FAILED, but an argument rather than a result. Test for it before doing
// arithmetic: as a DWORD, 1000 + INFINITE wraps to 999, a deadline already past.
constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD STILL_ACTIVE = 259;   // exit code of a process that still runs

// Window messages.
constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_GETMINMAXINFO = 0x0024;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_POWERBROADCAST = 0x0218;
constexpr UINT WM_DEVICECHANGE = 0x0219;
constexpr UINT WM_WTSSESSION_CHANGE = 0x02B1;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;

// WM_POWERBROADCAST events (wParam).
constexpr WPARAM PBT_APMSUSPEND = 4;
constexpr WPARAM PBT_APMRESUMESUSPEND = 7;
// The resume event that PowerNotification posts; a handler waiting only for PBT_APMRESUMESUSPEND
// would miss it.
constexpr WPARAM PBT_APMRESUMEAUTOMATIC = 18;
constexpr WPARAM PBT_POWERSETTINGCHANGE = 0x8013;

// WM_WTSSESSION_CHANGE events (wParam); lParam is the session id.
constexpr WPARAM WTS_CONSOLE_CONNECT = 1;
constexpr WPARAM WTS_CONSOLE_DISCONNECT = 2;
constexpr WPARAM WTS_REMOTE_CONNECT = 3;
constexpr WPARAM WTS_REMOTE_DISCONNECT = 4;
constexpr WPARAM WTS_SESSION_LOGON = 5;
constexpr WPARAM WTS_SESSION_LOGOFF = 6;
constexpr WPARAM WTS_SESSION_LOCK = 7;
constexpr WPARAM WTS_SESSION_UNLOCK = 8;
constexpr WPARAM WTS_SESSION_REMOTE_CONTROL = 9;

// WM_DEVICECHANGE events (wParam) and broadcast header device types.
constexpr WPARAM DBT_DEVNODES_CHANGED = 0x0007;
// Equal to WM_APP in number, but this is a wParam and that a message, so check the message first.
constexpr WPARAM DBT_DEVICEARRIVAL = 0x8000;
constexpr WPARAM DBT_DEVICEQUERYREMOVE = 0x8001;
constexpr WPARAM DBT_DEVICEREMOVEPENDING = 0x8003;
constexpr WPARAM DBT_DEVICEREMOVECOMPLETE = 0x8004;
constexpr DWORD DBT_DEVTYP_OEM = 0;
constexpr DWORD DBT_DEVTYP_VOLUME = 2;
constexpr DWORD DBT_DEVTYP_PORT = 3;
constexpr DWORD DBT_DEVTYP_DEVICEINTERFACE = 5;
constexpr DWORD DBT_DEVTYP_HANDLE = 6;

// Service states (QueryServiceStatusEx dwCurrentState).
constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
// The numbers don't follow a service's life: stopping (3) sorts below running (4). Compare states
// for equality, not by order.
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;

// Winsock error numbers, as reported by platform::Socket* calls.
constexpr int WSAEINTR = 10004;
// Adding 10000 to a Linux errno works for low numbers such as EBADF (9), but ECONNRESET is 104
// there and 10054 here, so errors need mapping one by one.
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSAHOST_NOT_FOUND = 11001;

#endif  // _WIN32
