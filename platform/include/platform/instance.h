// The named semaphore a program creates to run only once
// (CreateSemaphore(name) followed by GetLastError() == ERROR_ALREADY_EXISTS).
// Here a lock on a file: it is released when the holder is destroyed or its
// process ends, however it ends. Only a lock file of the caller's own account
// counts, so that no other account can hold the name for it.
#pragma once

#include <memory>
#include <string>

#include "platform/wintypes.h"

namespace platform {

class SingleInstance {
public:
    // The name in the installation's place, shared by every account (a file
    // under RunDir()). nullptr when another holder (any process) has the name:
    // *error ERROR_ALREADY_EXISTS; other failures ERROR_ACCESS_DENIED (also
    // for a lock file of another account), ERROR_PATH_NOT_FOUND ... On failure
    // *why tells where and why in words, for a log line.
    static std::unique_ptr<SingleInstance> Acquire(const std::string& name, DWORD* error = nullptr,
                                                   std::string* why = nullptr);
    // The name in the calling account's own place, which no other account can
    // reach (a file in its runtime folder, XDG_RUNTIME_DIR, taken only when
    // that is an absolute path to a folder of this account that neither group
    // nor others may write): for a program whose account may not write the
    // installation's place. Results as Acquire.
    static std::unique_ptr<SingleInstance> AcquirePerUser(const std::string& name, DWORD* error = nullptr,
                                                          std::string* why = nullptr);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    struct Impl;
    explicit SingleInstance(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
