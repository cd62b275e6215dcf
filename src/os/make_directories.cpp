/*
 * Tries the full path first and climbs to the parent only on ENOENT, so the recursion makes the
 * missing levels on its way back down.
 */
#include "os/make_directories.hpp"

#include <cerrno>
#include <sys/stat.h>

namespace ardovane::os {

namespace {

bool is_directory(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

} // namespace

std::expected<void, int> make_directories(const std::string& path) {
    if (path.empty())
        return {};
    if (::mkdir(path.c_str(), 0777) == 0)
        return {};
    int error = errno;
    if (error == EEXIST) {
        if (is_directory(path))
            return {};
        return std::unexpected(EEXIST);
    }
    if (error != ENOENT)
        return std::unexpected(error);
    // The parent ends at the last "/" and any run of "/" before it.
    auto cut = path.find_last_of('/');
    // For "a//b" the cut moves from 2 to 1, which leaves "a" as the parent.
    while (cut != std::string::npos && cut > 0 && path[cut - 1] == '/')
        --cut;
    if (cut == std::string::npos || cut == 0)
        return std::unexpected(error);
    if (auto parent = make_directories(path.substr(0, cut)); !parent)
        return parent;
    if (::mkdir(path.c_str(), 0777) == 0)
        return {};
    error = errno;
    // The directory may have appeared since the first try. For "x/a/" it surely has: the parent
    // "x/a" is the same directory, which the recursion just made.
    if (error == EEXIST && is_directory(path))
        return {};
    return std::unexpected(error);
}

} // namespace ardovane::os
