#include "host/file_ops.hpp"

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include "text/os_error.hpp"

namespace ardovane::host {

namespace {

bool is_directory(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// mkdir -p: the parent first, then the directory itself. Gives 0 or the
// error number of the step that failed.
int make_directories(const std::string& path) {
    if (path.empty())
        return 0;
    if (::mkdir(path.c_str(), 0777) == 0)
        return 0;
    int error = errno;
    if (error == EEXIST)
        return is_directory(path) ? 0 : EEXIST;
    if (error != ENOENT)
        return error;
    auto cut = path.find_last_of('/');
    while (cut != std::string::npos && cut > 0 && path[cut - 1] == '/')
        --cut;
    if (cut == std::string::npos || cut == 0)
        return error;
    if (int parent = make_directories(path.substr(0, cut)); parent != 0)
        return parent;
    if (::mkdir(path.c_str(), 0777) == 0)
        return 0;
    error = errno;
    if (error == EEXIST && is_directory(path))
        return 0;
    return error;
}

} // namespace

std::expected<void, std::string> create_dir(const std::string& path, bool recursive) {
    if (recursive) {
        if (int error = make_directories(path); error != 0)
            return std::unexpected("path: " + path + ": " + os_error_text(error));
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
    if (std::rename(old_path.c_str(), new_path.c_str()) != 0)
        return std::unexpected("old: " + old_path + ", new: " + new_path + ": " + os_error_text(errno));
    return {};
}

} // namespace ardovane::host
