/*
 * Wraps directory creation, unlinking and renaming so that a failure comes back as a text with the
 * paths and the system's reason.
 */
#include "host/file_ops.hpp"

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include "os/make_directories.hpp"
#include "text/os_error.hpp"

namespace ardovane::host {

std::expected<void, std::string> create_dir(const std::string& path, bool recursive) {
    if (recursive) {
        // The error number comes from the returned value here, not from `errno` as in the direct
        // system calls below.
        if (auto made = os::make_directories(path); !made)
            return std::unexpected("path: " + path + ": " + os_error_text(made.error()));
        return {};
    }
    if (::mkdir(path.c_str(), 0777) != 0)
        return std::unexpected("path: " + path + " (non recursive): " + os_error_text(errno));
    return {};
}

std::expected<void, std::string> remove_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0)
        return std::unexpected("path: " + path + ": " + os_error_text(errno));
    return {};
}

std::expected<void, std::string> rename_file(const std::string& old_path, const std::string& new_path) {
    // A rename across file systems fails; there is no fallback that copies the file.
    if (std::rename(old_path.c_str(), new_path.c_str()) != 0)
        return std::unexpected("old: " + old_path + ", new: " + new_path + ": " + os_error_text(errno));
    return {};
}

} // namespace ardovane::host
