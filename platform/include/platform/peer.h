// Which process is at the other end of a loopback TCP connection
// (GetExtendedTcpTable with owning pids), so a server can check that a peer
// claiming to be a given program really runs that program file.
#pragma once

#include <filesystem>

#include "platform/process.h"
#include "platform/socket.h"

namespace platform {

struct PeerProcess {
    ProcessId pid = 0;
    std::filesystem::path program;   // full path of its executable file
};

// false when the peer is not on this machine, its process cannot be found,
// or the peer socket is shared by processes running different programs.
bool FindPeerProcess(const TcpConnection& connection, PeerProcess* peer);

// true when the peer runs the program file `program`. Where the peer's process
// belongs to another account and cannot be looked into (an unprivileged
// program asking about a service), the peer counts as running it when the
// account that holds its socket owns the file and nobody else may change it.
bool PeerRunsProgram(const TcpConnection& connection, const std::filesystem::path& program);

}  // namespace platform
