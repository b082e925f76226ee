// A small program the platform tests start as a child process.
//   (no arguments)              run until ended (a service stand-in)
//   exit <code>                 end with that exit code
//   sleep <ms>                  sleep, then end with 0
//   report <file> [args...]     write the working folder and the arguments
//   hold <name> <readyfile>     take the single-instance lock, then run until ended
//                               (exit 183 when another holder has it)
//   post-as <uid> <title> <msg> drop to uid, post msg to the window; exit with
//                               0 or the Windows error
//   count-as <uid> <image>      drop to uid, exit with the number of processes
//                               of that image name
//   connect <port>              connect to 127.0.0.1:port, send "x", run until ended
//   peer-as <uid> <port> <file> drop to uid, connect to 127.0.0.1:port; exit 1 when the
//                               peer counts as running file, else 0
//   shmwrite <name> <text>      copy text into the named shared memory
//   ids <file>                  write "<uid> <gid> <groups...>" and the working folder
//   parent <program>            start program (no arguments), then run until ended
//   print <text> [end]          write text to standard output, then run until ended
//                               (with "end": exit with 0)
//   fds <file>                  write the numbers of the open descriptors, one a line
#include <dirent.h>
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/instance.h"
#include "platform/peer.h"
#include "platform/process.h"
#include "platform/shm.h"
#include "platform/socket.h"
#include "platform/window.h"

static void RunForever() {
    for (;;) pause();
}

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode.empty()) RunForever();
    if (mode == "exit" && argc > 2) return std::atoi(argv[2]);
    if (mode == "sleep" && argc > 2) {
        usleep(static_cast<useconds_t>(std::atoi(argv[2])) * 1000);
        return 0;
    }
    if (mode == "print" && argc > 2) {
        std::fputs(argv[2], stdout);
        std::fflush(stdout);
        if (argc > 3 && std::strcmp(argv[3], "end") == 0) return 0;
        RunForever();
    }
    if (mode == "report" && argc > 2) {
        std::ofstream out(argv[2]);
        char cwd[4096] = {};
        if (getcwd(cwd, sizeof cwd) == nullptr) return 2;
        out << cwd << "\n";
        for (int i = 3; i < argc; ++i) out << argv[i] << "\n";
        return 0;
    }
    if (mode == "hold" && argc > 3) {
        DWORD error = 0;
        auto lock = platform::SingleInstance::Acquire(argv[2], &error);
        if (!lock) return static_cast<int>(error);
        std::ofstream(argv[3]) << "held\n";
        RunForever();
    }
    if (mode == "post-as" && argc > 4) {
        uid_t uid = static_cast<uid_t>(std::atoi(argv[2]));
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) return 90;
        DWORD error = 0;
        platform::PostWindowMessage(argv[3], static_cast<UINT>(std::atoi(argv[4])), 5, 9, nullptr, 0,
                                    &error);
        return static_cast<int>(error);
    }
    if (mode == "count-as" && argc > 3) {
        uid_t uid = static_cast<uid_t>(std::atoi(argv[2]));
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) return 90;
        return platform::CountProcessesByImage(argv[3]);
    }
    if (mode == "peer-as" && argc > 4) {
        uid_t uid = static_cast<uid_t>(std::atoi(argv[2]));
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) return 90;
        auto conn = platform::ConnectTcp("127.0.0.1", static_cast<uint16_t>(std::atoi(argv[3])));
        if (!conn) return 91;
        return platform::PeerRunsProgram(*conn, argv[4]) ? 1 : 0;
    }
    if (mode == "connect" && argc > 2) {
        auto conn = platform::ConnectTcp("127.0.0.1", static_cast<uint16_t>(std::atoi(argv[2])));
        if (!conn || conn->Send("x", 1) != 1) return 3;
        RunForever();
    }
    if (mode == "env" && argc > 2) {
        // "NAME=value" of each variable named, or "NAME unset".
        std::ofstream out(argv[2]);
        for (int i = 3; i < argc; ++i) {
            const char* value = std::getenv(argv[i]);
            out << argv[i] << (value != nullptr ? std::string("=") + value : std::string(" unset")) << "\n";
        }
        return 0;
    }
    if (mode == "ids" && argc > 2) {
        gid_t groups[256];
        const int n = getgroups(256, groups);
        if (n < 0) return 5;
        std::ofstream out(argv[2]);
        out << getuid() << " " << getgid();
        for (int i = 0; i < n; ++i) out << " " << groups[i];
        char cwd[4096] = {};
        if (getcwd(cwd, sizeof cwd) == nullptr) return 2;
        out << "\n" << cwd << "\n";
        return 0;
    }
    if (mode == "parent" && argc > 2) {
        auto child = platform::StartProcess(argv[2], {}, {});
        if (!child) return 6;
        RunForever();
    }
    if (mode == "fds" && argc > 2) {
        std::string list;
        DIR* dir = opendir("/proc/self/fd");
        if (dir == nullptr) return 7;
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] == '.' || std::atoi(e->d_name) == dirfd(dir)) continue;
            list += std::string(e->d_name) + "\n";
        }
        closedir(dir);
        std::ofstream(argv[2]) << list;
        return 0;
    }
    if (mode == "shmwrite" && argc > 3) {
        auto shm = platform::SharedMemory::Open(argv[2]);
        if (!shm || shm->Size() <= std::strlen(argv[3])) return 4;
        std::memcpy(shm->Data(), argv[3], std::strlen(argv[3]) + 1);
        return 0;
    }
    std::fprintf(stderr, "unknown mode\n");
    return 99;
}
