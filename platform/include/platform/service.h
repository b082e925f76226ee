// Service control manager: query, start and stop another service by name
// (e.g. the eye tracker's runtime service).
//
// Here a service named N is described by RunDir()/services/N.svc, whose
// first line is the program to run (absolute, or relative to InstallDir()).
// It runs while that program's process, recorded in RunDir()/services/N.pid,
// is alive.
#pragma once

#include <string>

#include "platform/wintypes.h"

namespace platform {

// ERROR_SUCCESS with *state SERVICE_RUNNING or SERVICE_STOPPED;
// ERROR_SERVICE_DOES_NOT_EXIST for an unknown or invalid name.
DWORD QueryServiceState(const std::string& name, DWORD* state);
// ERROR_SUCCESS once the program runs; ERROR_SERVICE_ALREADY_RUNNING,
// ERROR_SERVICE_DOES_NOT_EXIST, or ERROR_FILE_NOT_FOUND (no program).
DWORD StartServiceByName(const std::string& name);
// Asks the program to end, then ends it after timeoutMs:
// ERROR_SUCCESS, ERROR_SERVICE_NOT_ACTIVE, ERROR_SERVICE_DOES_NOT_EXIST.
DWORD StopServiceByName(const std::string& name, DWORD timeoutMs = 5000);

}  // namespace platform
