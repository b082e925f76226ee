// Shared memory (CreateFileMapping on the page file + MapViewOfFile).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/wintypes.h"

namespace platform {

class SharedMemory {
public:
    // name empty: an anonymous mapping (this process only). Otherwise a
    // named one that other processes of the same account open by the same
    // name; when it exists already it is opened (AlreadyExisted()) and
    // must be at least size bytes. New memory is zero-filled. A named
    // mapping disappears when the object that created it is destroyed.
    static std::unique_ptr<SharedMemory> Create(const std::string& name, std::size_t size,
                                                DWORD* error = nullptr);
    // Opens an existing named mapping (OpenFileMapping); nullptr with
    // ERROR_FILE_NOT_FOUND when there is none.
    static std::unique_ptr<SharedMemory> Open(const std::string& name, DWORD* error = nullptr);
    ~SharedMemory();   // unmaps
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    void* Data() const;
    std::size_t Size() const;
    bool AlreadyExisted() const;
    const std::string& Name() const;

    struct Impl;
    explicit SharedMemory(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
