// wmic stand-in: "wmic csproduct list full" prints the computer system
// product in wmic's list layout, its UUID being this machine's own: the
// firmware's product UUID where it can be read, else the machine id.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

std::string FirstLine(const char* path) {
    std::ifstream f(path);
    std::string line;
    if (!f || !std::getline(f, line)) return {};
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    return line;
}

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool IsHex(const std::string& s) {
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return !s.empty();
}

// 8-4-4-4-12 hex digits, upper case as wmic prints them; empty when unknown.
std::string MachineUuid() {
    std::string uuid = FirstLine("/sys/class/dmi/id/product_uuid");
    if (uuid.size() == 36 && IsHex(uuid.substr(0, 8) + uuid.substr(9, 4) + uuid.substr(14, 4) + uuid.substr(19, 4) +
                                    uuid.substr(24)))
        return Upper(uuid);
    const std::string id = FirstLine("/etc/machine-id");
    if (id.size() != 32 || !IsHex(id)) return {};
    return Upper(id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" + id.substr(16, 4) + "-" +
                 id.substr(20));
}

void Out(const std::string& line) {
    const std::string text = line + "\r\r\n";  // wmic ends its lines so
    std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::string command;
    for (int i = 1; i < argc; ++i) command += (i > 1 ? " " : "") + Upper(argv[i]);
    int code = 0;
    if (command != "CSPRODUCT LIST FULL") {
        std::fputs("Invalid alias verb.\r\n", stderr);
        code = 1;
    } else {
        const std::string uuid = MachineUuid();
        if (uuid.empty()) {
            std::fputs("No Instance(s) Available.\r\n", stderr);
        } else {
            Out("");
            Out("");
            Out("Caption=Computer System Product");
            Out("Description=Computer System Product");
            Out("IdentifyingNumber=" + FirstLine("/sys/class/dmi/id/product_serial"));
            Out("Name=" + FirstLine("/sys/class/dmi/id/product_name"));
            Out("SKUNumber=");
            Out("UUID=" + uuid);
            Out("Vendor=" + FirstLine("/sys/class/dmi/id/sys_vendor"));
            Out("Version=" + FirstLine("/sys/class/dmi/id/product_version"));
            Out("");
            Out("");
            Out("");
        }
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}
