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

}  // namespace platform
