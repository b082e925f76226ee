// Stand-in for the Windows tool regsvr32: "registers" a DLL by recording it in
// the registry store, so that callers can be checked by reading it back.
//   regsvr32 [-s|/s] [-u|/u] [-n|/n] [-i[:x]|/i[:x]] dllname
// Exit codes as regsvr32's: 0 done, 1 bad arguments, 3 the DLL cannot be loaded.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/registry.h"

namespace fs = std::filesystem;

// HKLM key holding one REG_DWORD 1 per registered DLL, named by its full path.
constexpr const char* kRegisteredKey = "SOFTWARE\\Classes\\RegSvr32StandIn";

int main(int argc, char** argv) {
    bool unregister = false;
    bool silent = false;
    std::string dll;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // "/x" switches are two characters (or "/i:..."), so an absolute path is a name.
        const bool isOption = arg.size() >= 2 && (arg[0] == '-' || (arg[0] == '/' && (arg.size() == 2 || arg[2] == ':')));
        if (isOption) {
            const char opt = static_cast<char>(std::tolower(static_cast<unsigned char>(arg[1])));
            if (opt == 'u') unregister = true;
            else if (opt == 's') silent = true;
            else if (opt != 'n' && opt != 'i') {
                if (!silent) std::fprintf(stderr, "regsvr32: unknown option %s\n", arg.c_str());
                std::_Exit(1);
            }
            continue;
        }
        if (!dll.empty()) {
            if (!silent) std::fprintf(stderr, "regsvr32: more than one DLL name\n");
            std::_Exit(1);
        }
        dll = arg;
    }
    if (dll.empty()) {
        if (!silent) std::fprintf(stderr, "regsvr32: no DLL name\n");
        std::_Exit(1);
    }
    std::error_code ec;
    fs::path full = fs::absolute(dll, ec);
    if (ec || !fs::is_regular_file(full, ec)) {
        if (!silent) std::fprintf(stderr, "regsvr32: the module \"%s\" failed to load\n", dll.c_str());
        std::_Exit(3);
    }
    full = fs::weakly_canonical(full, ec);

    platform::RegKey key;
    if (key.Create(HKEY_LOCAL_MACHINE, kRegisteredKey) != ERROR_SUCCESS) std::_Exit(5);
    LSTATUS status;
    if (unregister) {
        status = key.DeleteValue(full.string());
        if (status == ERROR_FILE_NOT_FOUND) status = ERROR_SUCCESS;
    } else {
        DWORD one = 1;
        status = key.Set(full.string(), REG_DWORD, &one, sizeof(one));
    }
    if (status != ERROR_SUCCESS) {
        if (!silent) std::fprintf(stderr, "regsvr32: the call failed (%ld)\n", static_cast<long>(status));
        std::_Exit(5);
    }
    if (!silent) std::printf("regsvr32: %s %s\n", unregister ? "unregistered" : "registered", full.string().c_str());
    std::fflush(stdout);
    std::_Exit(0);
}
