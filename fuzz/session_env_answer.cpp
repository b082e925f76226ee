// What the session-env program, run as a session's user, wrote to the
// service's pipe: any bytes. An accepted answer names only the session's
// names, with values without a line feed, and only after an "end" record; a
// rejected one, or one over the size limit, is no answer at all.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "session_env.h"

using platform::posix::SessionFacts;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    SessionFacts facts;
    facts.values["DISPLAY"] = "stale";
    const bool ok = platform::posix::ParseSessionEnvAnswer(bytes, &facts);
    if (!ok || size > platform::posix::kSessionEnvMaxBytes) {
        if (ok || facts.folder != SessionFacts::Folder::kUnknown || facts.managerAnswered || !facts.values.empty())
            std::abort();
        return 0;
    }
    const bool folderRecord = bytes.substr(0, 9) == std::string_view("folder=1\0", 9) ||
                              bytes.substr(0, 9) == std::string_view("folder=0\0", 9);
    if ((facts.folder != SessionFacts::Folder::kUnknown) != folderRecord) std::abort();
    if (folderRecord && (facts.folder == SessionFacts::Folder::kOwn) != (bytes[7] == '1')) std::abort();
    if (facts.managerAnswered != (bytes.find(std::string_view("\0end\0", 5)) != std::string_view::npos))
        std::abort();
    if (!facts.managerAnswered && !facts.values.empty()) std::abort();
    for (const auto& [name, value] : facts.values) {
        if (!platform::posix::IsSessionEnvName(name) || value.find('\n') != std::string::npos ||
            value.find('\0') != std::string::npos)
            std::abort();
    }
    return 0;
}
