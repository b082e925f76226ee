#include "platform/peer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "internal.h"

namespace platform {

namespace {

bool ParseV4(const std::string& text, uint32_t* addr, uint16_t* port) {
    // "0100007F:1F90": the address as the kernel stores it (network order
    // read as a native word), the port in host order.
    auto colon = text.find(':');
    if (colon == std::string::npos) return false;
    std::string a = text.substr(0, colon);
    uint16_t p = static_cast<uint16_t>(std::strtoul(text.c_str() + colon + 1, nullptr, 16));
    if (a.size() == 8) {
        *addr = static_cast<uint32_t>(std::strtoul(a.c_str(), nullptr, 16));
    } else if (a.size() == 32) {
        // IPv4-mapped IPv6 (::ffff:a.b.c.d): words 0, 0, 0xFFFF0000, addr.
        if (a.compare(0, 16, "0000000000000000") != 0 || a.compare(16, 8, "FFFF0000") != 0)
            return false;
        *addr = static_cast<uint32_t>(std::strtoul(a.substr(24).c_str(), nullptr, 16));
    } else {
        return false;
    }
    *port = p;
    return true;
}

constexpr const char* kListenState = "0A";

// The inode of the socket whose local end is (localAddr, localPort) and
// remote end (remoteAddr, remotePort); 0 when none. A connection the server
// has not accepted yet has no inode of its own: then the listening socket on
// its local end stands for it (its owner is the one that will accept it), as
// the owning process of a Windows TCP table row is the listener's.
// *owner (optional) gets the account that holds that socket.
unsigned long FindInode(uint32_t localAddr, uint16_t localPort, uint32_t remoteAddr, uint16_t remotePort,
                        unsigned long* owner = nullptr) {
    bool queued = false;
    unsigned long listener = 0, listenerOwner = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);   // header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string sl, local, remote, state, queues, timer, retr, uid, timeout;
            unsigned long inode = 0;
            if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode))
                continue;
            uint32_t la = 0, ra = 0;
            uint16_t lp = 0, rp = 0;
            if (!ParseV4(local, &la, &lp) || !ParseV4(remote, &ra, &rp)) continue;
            const unsigned long account = std::strtoul(uid.c_str(), nullptr, 10);
            if (la == localAddr && lp == localPort && ra == remoteAddr && rp == remotePort) {
                if (inode != 0) {
                    if (owner) *owner = account;
                    return inode;
                }
                queued = true;
            } else if (state == kListenState && lp == localPort && (la == localAddr || la == INADDR_ANY) &&
                       inode != 0 && (listener == 0 || la == localAddr)) {
                listener = inode;
                listenerOwner = account;
            }
        }
    }
    if (!queued) return 0;
    if (owner) *owner = listenerOwner;
    return listener;
}

// The peer socket's inode and the account holding it; 0 when not found.
unsigned long PeerSocket(const TcpConnection& connection, unsigned long* owner) {
    sockaddr_in self{}, other{};
    if (!posix::SocketEnds(connection, &self, &other)) return 0;
    if (self.sin_family != AF_INET || other.sin_family != AF_INET) return 0;
    // The peer's socket has the two ends the other way round.
    return FindInode(other.sin_addr.s_addr, ntohs(other.sin_port), self.sin_addr.s_addr, ntohs(self.sin_port),
                     owner);
}

}  // namespace

bool FindPeerProcess(const TcpConnection& connection, PeerProcess* peer) {
    if (peer == nullptr) return false;
    const unsigned long inode = PeerSocket(connection, nullptr);
    if (inode == 0) return false;

    const std::string target = "socket:[" + std::to_string(inode) + "]";
    std::set<ProcessId> owners;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return false;
    while (dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        unsigned long pid = std::strtoul(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || pid == 0) continue;
        std::string fdDir = std::string("/proc/") + e->d_name + "/fd";
        DIR* fds = ::opendir(fdDir.c_str());
        if (fds == nullptr) continue;
        while (dirent* f = ::readdir(fds)) {
            if (f->d_name[0] == '.') continue;
            char link[64];
            std::string path = fdDir + "/" + f->d_name;
            ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
            if (n <= 0) continue;
            link[n] = '\0';
            if (target == link) {
                owners.insert(static_cast<ProcessId>(pid));
                break;
            }
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    if (owners.empty()) return false;

    // A socket handed on to another program is not trusted as either.
    std::filesystem::path program = ProcessProgramPath(*owners.begin());
    if (program.empty()) return false;
    for (ProcessId pid : owners)
        if (ProcessProgramPath(pid) != program) return false;
    peer->pid = *owners.begin();
    peer->program = program;
    return true;
}

bool PeerRunsProgram(const TcpConnection& connection, const std::filesystem::path& program) {
    std::error_code ec;
    const std::filesystem::path expected = std::filesystem::weakly_canonical(program, ec);
    if (ec) return false;
    PeerProcess peer;
    if (FindPeerProcess(connection, &peer)) {
        const std::filesystem::path actual = std::filesystem::weakly_canonical(peer.program, ec);
        return !ec && actual == expected;
    }
    // Another account's processes cannot be looked into from here, but the
    // kernel's socket table names the account that holds the peer's socket:
    // the peer counts as the program when that account, and no other, may
    // change the program file. No account can hold a socket in another's name.
    unsigned long owner = 0;
    if (PeerSocket(connection, &owner) == 0 || owner == ::geteuid()) return false;
    struct stat st {};
    return ::stat(expected.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == owner &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace platform
