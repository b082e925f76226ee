// The named semaphore a program creates to run only once
// (CreateSemaphore(name) followed by GetLastError() == ERROR_ALREADY_EXISTS).
// Here a lock on a file under RunDir(): it is released when the holder is
// destroyed or its process ends, however it ends.
#pragma once

#include <memory>
#include <string>

#include "platform/wintypes.h"

namespace platform {

class SingleInstance {
public:
    // nullptr when another holder (any process) has the name: *error
    // ERROR_ALREADY_EXISTS; other failures ERROR_ACCESS_DENIED ...
    static std::unique_ptr<SingleInstance> Acquire(const std::string& name, DWORD* error = nullptr);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    struct Impl;
    explicit SingleInstance(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
