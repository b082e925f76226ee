// The service side of the service manager: the control dispatcher of a program
// that is a service, its control handler and its status.
//
// Here a service runs in the foreground and its controls are signals:
// SIGTERM and SIGINT are SERVICE_CONTROL_STOP, SIGPWR is SERVICE_CONTROL_SHUTDOWN.
#pragma once

#include <functional>
#include <string>

#include "platform/process.h"
#include "platform/wintypes.h"

namespace platform {

// Control codes (the handler's dwControl).
constexpr DWORD kServiceControlStop = 1;
constexpr DWORD kServiceControlInterrogate = 4;
constexpr DWORD kServiceControlShutdown = 5;

// StartServiceCtrlDispatcher for a program holding one service: runs
// serviceMain on its own thread and calls the handler that it registers on
// the calling thread, once per control. Returns ERROR_SUCCESS when the service
// has reported SERVICE_STOPPED (after giving serviceMain up to
// mainGraceMs to return) or when serviceMain returned;
// ERROR_SERVICE_ALREADY_RUNNING when a dispatcher runs already.
DWORD RunServiceDispatcher(const std::string& name, const std::function<void()>& serviceMain,
                           DWORD mainGraceMs = 10000);

// RegisterServiceCtrlHandler: false when no dispatcher runs for this name.
bool RegisterServiceControlHandler(const std::string& name, const std::function<void(DWORD)>& handler);

// SetServiceStatus with the current state (SERVICE_START_PENDING ...
// SERVICE_STOPPED). false when no dispatcher runs.
bool ReportServiceState(DWORD state);

// ControlService from another program: delivers STOP or SHUTDOWN to the
// process that runs the service. false for other controls or a process that
// cannot be reached.
bool SendServiceControl(ProcessId pid, DWORD control);

}  // namespace platform
