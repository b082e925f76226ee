// Which peer programs may take the protected client roles: the tray (7) only from
// the tray program of the installation folder, the eye-tracking module (5) only
// from a module program of the installation folder or a program under its
// DualCamera folder, the keep-eye-tracking client (8) only from the service itself.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/client_table.h"

// True when the type needs no check, or when `program` (run by process `peerPid`)
// may register as `type`. `installDir` is the installation folder, `selfPid` this
// service's process id.
bool IsTrustedPeerForType(int type, const std::filesystem::path& program, uint32_t peerPid,
                          const std::filesystem::path& installDir, uint32_t selfPid);

// The same for the peer of a connection of the client table.
bool PeerMayRegisterAs(ConnId socket, int type);
