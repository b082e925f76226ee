/*
 * Shares memory between processes through a mapped POSIX shm object, or through an anonymous
 * mapping when no name is given. Create tries to make the named object and falls back to one that
 * exists, while Open takes only an existing one and maps all of it. Failures give a null result
 * and a Windows-style code through an optional pointer. The instance that made the object removes
 * its name when destroyed; mappings already held elsewhere stay valid after that.
 */
#include "platform/shm.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal.h"

namespace platform {

// Has no destructor of its own, so a Create or Open that fails must close the descriptor, and
// unlink an object it made, by hand.
struct SharedMemory::Impl {
    std::string name;
    std::string objectName;   // the shm object, empty when anonymous
    void* data = nullptr;
    std::size_t size = 0;
    bool existed = false;
    bool owner = false;       // created the named object: removes it at the end
};

namespace {

// Create and Open both build the name here, so equal names lead to the same object.
std::string ObjectName(const std::string& name) { return "/noviq." + posix::SafeFileName(name); }

std::unique_ptr<SharedMemory> Fail(DWORD* error, DWORD value) {
    if (error) *error = value;
    return nullptr;
}

}  // namespace

SharedMemory::SharedMemory(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SharedMemory::~SharedMemory() {
    if (impl_->data != nullptr) ::munmap(impl_->data, impl_->size);
    if (impl_->owner) ::shm_unlink(impl_->objectName.c_str());
}

std::unique_ptr<SharedMemory> SharedMemory::Create(const std::string& name, std::size_t size,
                                                   DWORD* error) {
    if (size == 0) return Fail(error, ERROR_INVALID_PARAMETER);
    auto impl = std::make_unique<Impl>();
    impl->name = name;
    impl->size = size;
    if (name.empty()) {
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return Fail(error, ERROR_NOT_ENOUGH_MEMORY);
        impl->data = p;
    } else {
        impl->objectName = ObjectName(name);
        // O_EXCL makes the kernel decide who creates the object: of several callers at once just
        // one succeeds and becomes the owner.
        int fd = ::shm_open(impl->objectName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            impl->owner = true;
            if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
                // Saved first, because close and shm_unlink may change errno.
                int e = errno;
                ::close(fd);
                ::shm_unlink(impl->objectName.c_str());
                return Fail(error, e == EINVAL || e == EFBIG ? ERROR_NOT_ENOUGH_MEMORY
                                                              : posix::WinErrorFromErrno(e));
            }
        } else if (errno == EEXIST) {
            fd = ::shm_open(impl->objectName.c_str(), O_RDWR | O_CLOEXEC, 0);
            if (fd < 0) return Fail(error, posix::WinErrorFromErrno(errno));
            struct stat st{};
            // Mapping past the end of an object would fault on access, so a smaller one is
            // refused. With an object of 4096 bytes, a request for 1000 succeeds and Size() gives
            // 1000; a request for 5000 fails.
            if (::fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) < size) {
                ::close(fd);
                return Fail(error, ERROR_INVALID_PARAMETER);
            }
            impl->existed = true;
        } else {
            return Fail(error, posix::WinErrorFromErrno(errno));
        }
        // The mapping keeps the object alive by itself, so the descriptor can be closed right
        // after it, whether or not it worked.
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (p == MAP_FAILED) {
            if (impl->owner) ::shm_unlink(impl->objectName.c_str());
            return Fail(error, ERROR_NOT_ENOUGH_MEMORY);
        }
        impl->data = p;
    }
    // An existing object is a success with a code other than ERROR_SUCCESS: callers must test the
    // returned pointer, not the code.
    if (error) *error = impl->existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS;
    return std::make_unique<SharedMemory>(std::move(impl));
}

std::unique_ptr<SharedMemory> SharedMemory::Open(const std::string& name, DWORD* error) {
    if (name.empty()) return Fail(error, ERROR_INVALID_PARAMETER);
    auto impl = std::make_unique<Impl>();
    impl->name = name;
    impl->objectName = ObjectName(name);
    impl->existed = true;
    int fd = ::shm_open(impl->objectName.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) return Fail(error, posix::WinErrorFromErrno(errno));
    struct stat st{};
    // An object without a size yet cannot be mapped, since mmap refuses a length of 0.
    if (::fstat(fd, &st) != 0 || st.st_size <= 0) {
        ::close(fd);
        return Fail(error, ERROR_INVALID_HANDLE);
    }
    impl->size = static_cast<std::size_t>(st.st_size);
    void* p = ::mmap(nullptr, impl->size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) return Fail(error, ERROR_NOT_ENOUGH_MEMORY);
    impl->data = p;
    if (error) *error = ERROR_SUCCESS;
    return std::make_unique<SharedMemory>(std::move(impl));
}

void* SharedMemory::Data() const { return impl_->data; }
std::size_t SharedMemory::Size() const { return impl_->size; }
bool SharedMemory::AlreadyExisted() const { return impl_->existed; }
const std::string& SharedMemory::Name() const { return impl_->name; }

}  // namespace platform
