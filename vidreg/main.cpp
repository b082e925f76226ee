#include <cstdio>
#include <cstdlib>

#include "platform/process.h"
#include "vidreg/vidreg.h"

int main(int argc, char** argv) {
    vidreg::Environment env;
    env.runBatch = [](const std::filesystem::path& batch) {
        DWORD code = 0;
        if (!platform::RunCommandFile(batch, &code)) return -1;
        return static_cast<int>(code);
    };
    // A console tool here: the message box is a line on standard error.
    env.messageBox = [](const std::string& text, const std::string& title) {
        std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
    };
    const int rc = vidreg::VidregMain(argc, argv, env);
    platform::EndProcess(rc);
}
