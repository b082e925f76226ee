/*
 * Decides from the process behind a connection whether it may take a protected client type.
 * PeerMayRegisterAs lets other types through at once, otherwise finds the peer's process id and
 * program and passes them to IsTrustedPeerForType, which applies the rule for the type. A peer
 * that cannot be identified is refused.
 */
#include "core/peer_check.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <system_error>

#include "common/protocol.h"
#include "core/tcp_server.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace {

const char* const TRAY_PROGRAM = "NOVIQTray";
// One per module index that starts a program of the installation folder; module 2
// starts its program in DualCamera/.
const char* const MODULE_PROGRAMS[] = {"NOVIQETTQEyetrack", "NOVIQVaru", "NOVIQETDualCamera_Medical",
                                       "NOVIQETTalvaneUDP", "NOVIQETOpalis"};
const char* const DUALCAMERA_FOLDER = "DualCamera";

std::string Lower(std::string s) {
  // The unsigned char parameter matters: tolower is undefined for negative char values.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Image names compare as Windows does: without case, "X" and "X.exe" alike.
bool SameImage(const fs::path& file, const char* name) {
  std::string f = Lower(file.filename().string());
  const std::string exe = ".exe";
  // Removes the suffix only when a name remains, so "NOVIQTray.EXE" becomes "noviqtray" while
  // ".exe" stays whole.
  if (f.size() > exe.size() && f.compare(f.size() - exe.size(), exe.size(), exe) == 0) f.resize(f.size() - exe.size());
  return f == Lower(name);
}

fs::path Resolve(const fs::path& p) {
  std::error_code ec;
  // Resolves links and ".." in the existing part of the path, so file and folder compare in the
  // same form; on error only the text is normalized.
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : r;
}

bool IsInside(const fs::path& file, const fs::path& folder) {
  // Compares whole path components: DualCamera/x gives "x" and passes, DualCamera2/x gives
  // "../DualCamera2/x" and fails. The folder itself gives "." and different roots give an empty
  // path; both fail.
  const fs::path rel = file.lexically_relative(folder);
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

}  // namespace

bool IsTrustedPeerForType(int type, const fs::path& program, uint32_t peerPid, const fs::path& installDir,
                          uint32_t selfPid) {
  switch (type) {
    case CLIENT_TYPE_ETCLIENT:
      // Process id 0 is refused even if selfPid were 0 too.
      return peerPid != 0 && peerPid == selfPid;
    case CLIENT_TYPE_TRAY:
    case CLIENT_TYPE_EYETRACK_MODULE: {
      if (program.empty()) return false;
      const fs::path file = Resolve(program);
      const fs::path dir = Resolve(installDir);
      if (type == CLIENT_TYPE_TRAY) return file.parent_path() == dir && SameImage(file, TRAY_PROGRAM);
      // Must precede the parent check, which would reject files in a subfolder. Here any program
      // name is accepted, at any depth.
      if (IsInside(file, dir / DUALCAMERA_FOLDER)) return true;
      if (file.parent_path() != dir) return false;
      for (const char* name : MODULE_PROGRAMS) {
        if (SameImage(file, name)) return true;
      }
      return false;
    }
    default:
      return true;
  }
}

bool PeerMayRegisterAs(ConnId socket, int type) {
  // Must list each type that IsTrustedPeerForType checks; one left out would be accepted here
  // without reaching its rule.
  if (type != CLIENT_TYPE_TRAY && type != CLIENT_TYPE_EYETRACK_MODULE && type != CLIENT_TYPE_ETCLIENT) return true;
  std::shared_ptr<ServerConnection> conn = FindServerConnection(socket);
  if (!conn) return false;
  uint32_t pid = 0;
  fs::path program;
  if (!conn->FindPeer(&pid, &program)) return false;
  return IsTrustedPeerForType(type, program, pid, platform::InstallDir(), platform::CurrentProcessId());
}
