// A FUSE file system that answers the kernel's INIT and nothing after it,
// mounted over a folder: whoever looks into it waits, uninterruptibly, until
// the file system ends. It ends with the object, or by itself after a while,
// so that a test of code that looks into it fails instead of hanging.
#pragma once

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

class SilentFuse {
public:
    // Mounts over `folder` for the account `uid`/`gid`, open to other accounts
    // too (root included), as a user's own mount allowed by user_allow_other.
    SilentFuse(const std::filesystem::path& folder, unsigned uid, unsigned gid, int lifeMs = 30000)
        : folder_(folder) {
        fd_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fd_ < 0) {
            error_ = std::string("cannot open /dev/fuse: ") + std::strerror(errno);
            return;
        }
        stop_ = ::eventfd(0, EFD_CLOEXEC);
        const std::string options = "fd=" + std::to_string(fd_) + ",rootmode=40000,user_id=" + std::to_string(uid) +
                                    ",group_id=" + std::to_string(gid) + ",allow_other";
        if (::mount("noviq-silent", folder.c_str(), "fuse.noviq-silent", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            error_ = std::string("mount refused: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
        thread_ = std::thread([this, lifeMs] {
            Serve(lifeMs);
            // The last descriptor gone ends the connection: every waiter gets an error.
            ::close(fd_.exchange(-1));
        });
    }
    ~SilentFuse() {
        if (thread_.joinable()) {
            const uint64_t one = 1;
            while (::write(stop_, &one, sizeof one) < 0 && errno == EINTR) {
            }
            thread_.join();
        }
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
        if (fd_ >= 0) ::close(fd_);
        if (stop_ >= 0) ::close(stop_);
    }
    SilentFuse(const SilentFuse&) = delete;
    SilentFuse& operator=(const SilentFuse&) = delete;

    bool ok() const { return mounted_; }
    const std::string& error() const { return error_; }
    static bool Available() { return ::access("/dev/fuse", F_OK) == 0; }

private:
    void Serve(int lifeMs) {
        std::vector<char> buf(FUSE_MIN_READ_BUFFER + (1 << 20));
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(lifeMs);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0) return;
            pollfd p[2] = {{stop_, POLLIN, 0}, {fd_, POLLIN, 0}};
            const int n = ::poll(p, 2, static_cast<int>(left));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 || p[0].revents != 0 || (p[1].revents & (POLLERR | POLLHUP | POLLNVAL))) return;
            if (n == 0 || !(p[1].revents & POLLIN)) continue;
            const ssize_t got = ::read(fd_, buf.data(), buf.size());
            if (got < static_cast<ssize_t>(sizeof(fuse_in_header))) continue;
            fuse_in_header in;
            std::memcpy(&in, buf.data(), sizeof in);
            if (in.opcode != FUSE_INIT) continue;   // read, never answered
            fuse_init_in init;
            std::memset(&init, 0, sizeof init);
            std::memcpy(&init, buf.data() + sizeof in,
                        std::min(sizeof init, static_cast<std::size_t>(got) - sizeof in));
            struct {
                fuse_out_header header;
                fuse_init_out init;
            } reply;
            std::memset(&reply, 0, sizeof reply);
            reply.header.len = sizeof reply;
            reply.header.unique = in.unique;
            reply.init.major = FUSE_KERNEL_VERSION;
            reply.init.minor = std::min<uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
            reply.init.max_readahead = init.max_readahead;
            reply.init.max_background = 16;
            reply.init.congestion_threshold = 12;
            reply.init.max_write = 4096;
            if (::write(fd_, &reply, sizeof reply) < 0) return;
        }
    }

    std::filesystem::path folder_;
    std::atomic<int> fd_{-1};
    int stop_ = -1;
    bool mounted_ = false;
    std::string error_;
    std::thread thread_;
};
