/*
 * Creates a new, uniquely named folder in the system's temporary directory and returns its path,
 * or an empty string with a Windows-style code; removing the folder is left to the caller.
 */
#include "platform/tempdir.h"

#include <errno.h>
#include <stdlib.h>

#include <filesystem>

#include "internal.h"

namespace platform {

std::string MakeTempFolder(const std::string& prefix, DWORD* error) {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) {
        if (error) *error = ERROR_PATH_NOT_FOUND;
        return {};
    }
    std::string tmpl = (base / (prefix + "XXXXXX")).string();
    // Replaces the six X's in tmpl itself.
    if (::mkdtemp(tmpl.data()) == nullptr) {
        if (error) *error = posix::WinErrorFromErrno(errno);
        return {};
    }
    if (error) *error = ERROR_SUCCESS;
    return tmpl;
}

}  // namespace platform
