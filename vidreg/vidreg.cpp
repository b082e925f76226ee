#include "vidreg/vidreg.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <system_error>

namespace vidreg {

namespace fs = std::filesystem;

ToolNames DeriveToolNames(const std::string& argv0) {
    fs::path base(argv0.empty() ? std::string("Vidreg") : argv0);
    ToolNames names;
    names.ini = base;
    names.ini.replace_extension(".ini");
    names.batch = base;
    names.batch.replace_extension(".bat");
    return names;
}

namespace {

// regsvr32 takes "-x" and "/x", "/x:..." as switches, not as the DLL; a
// longer "/..." is an absolute path and stays a name.
bool IsSwitchShaped(const std::string& text) {
    if (!text.empty() && text[0] == '-') return true;
    return text.size() >= 2 && text[0] == '/' && (text.size() == 2 || text[2] == ':');
}

}  // namespace

bool IsSafeFileName(const std::string& name) {
    // A trailing backslash escapes the closing quote of the batch line.
    if (!name.empty() && name.back() == '\\') return false;
    if (IsSwitchShaped(name)) return false;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F) return false;
        switch (c) {
            case '&': case '|': case '<': case '>': case '^': case '%': case '"':
            // The command-file runner here is a POSIX shell, which expands these
            // inside double quotes.
            case '$': case '`':
                return false;
            default:
                break;
        }
    }
    return true;
}

std::string DllNameFromArgument(const std::string& arg) {
    return arg.substr(0, arg.find('.')) + ".dll";
}

namespace {

// "/u" is a switch even though "/u.dll", the name made of it, reads as a path.
bool IsSafeArgument(const std::string& arg) {
    return !IsSwitchShaped(arg.substr(0, arg.find('.'))) && IsSafeFileName(DllNameFromArgument(arg));
}

std::string WithoutBlanks(const std::string& line) {
    std::string out;
    out.reserve(line.size());
    for (char c : line) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') out += c;
    }
    return out;
}

bool StartsWith(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

std::string AfterEquals(const std::string& line) {
    auto eq = line.find('=');
    return eq == std::string::npos ? std::string() : line.substr(eq + 1);
}

}  // namespace

int ReadFilterIni(const fs::path& ini, RegisterSettings& settings) {
    std::fstream in(ini, std::ios::in | std::ios::out);
    if (!in.is_open()) {
        WriteFilterIni(ini, settings, true);
        return -1;
    }
    bool changed = false;
    std::string raw;
    while (std::getline(in, raw)) {
        std::string line = WithoutBlanks(raw);
        if (line.empty() || StartsWith(line, "#") || StartsWith(line, "[") || StartsWith(line, "//")) {
            continue;
        }
        if (line.find("VIDRENDER_REGISTER") != std::string::npos) {
            settings.reg = std::atoi(AfterEquals(line).c_str());
        } else if (line.find("VIDRENDER_FILE") != std::string::npos) {
            std::string text = AfterEquals(line);
            if (settings.file.empty()) {
                settings.file = text;
                if (text.empty()) return -1;
            } else if (text != settings.file) {
                changed = true;
            }
        }
    }
    in.close();
    if (changed) WriteFilterIni(ini, settings, false);
    return 0;
}

void WriteFilterIni(const fs::path& ini, const RegisterSettings& settings, bool newFile) {
    std::ofstream out(ini, std::ios::out | std::ios::trunc);
    if (!out.is_open()) return;
    out << "#[FILTER]\n";
    out << "VIDRENDER_REGISTER=" << (newFile ? 1 : settings.reg) << "\n";
    out << "VIDRENDER_FILE=" << settings.file << "\n";
}

int WriteRegisterBatch(const fs::path& batch, const RegisterSettings& settings) {
    std::ofstream out(batch, std::ios::out | std::ios::trunc);
    if (!out.is_open()) return -1;
    // The name is quoted and has passed IsSafeFileName, so it stays one argument.
    out << "@echo off\n";
    out << "regsvr32 -s \"" << settings.file << "\"" << (settings.reg == 0 ? " /u" : "") << "\n";
    out.close();
    return out.fail() ? -1 : 0;
}

// Loading a filter DLL needs no extra privilege on this platform.
int EnableDebugPrivilege() { return 1; }

int VidregMain(int argc, const char* const* argv, const Environment& env) {
    const ToolNames names = DeriveToolNames(argc > 0 && argv[0] ? argv[0] : "");
    RegisterSettings settings;
    const bool withArgument = argc > 1;

    auto refuse = [&](const std::string& name) {
        env.messageBox("Invalid DLL file name: " + name, "error");
        return -1;
    };

    if (withArgument) {
        settings.file = DllNameFromArgument(argv[1]);
        settings.reg = 1;
        if (!IsSafeArgument(argv[1])) return refuse(settings.file);
        // A fresh ini is written from the argument by ReadFilterIni.
        std::error_code ec;
        fs::remove(names.ini, ec);
    }

    if (ReadFilterIni(names.ini, settings) == -1 && !withArgument) {
        env.messageBox("Please input DLL file!", "error");
        return -1;
    }
    if (!IsSafeFileName(settings.file)) return refuse(settings.file);

    EnableDebugPrivilege();
    if (WriteRegisterBatch(names.batch, settings) != 0) return 1;
    int status = env.runBatch(names.batch);
    std::error_code ec;
    fs::remove(names.batch, ec);
    if (status == 0) return 0;
    return status > 0 ? status : 1;
}

}  // namespace vidreg
