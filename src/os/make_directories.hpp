#pragma once
// Creating a directory together with every missing parent (mkdir -p).

#include <expected>
#include <string>

namespace ardovane::os {

// Creates `path` and every missing directory above it, the parent first, each
// with mode 0777 before the umask. An existing directory (or a link to one)
// counts as made, an empty path as nothing to do. Gives the errno of the step
// that failed (EEXIST when something other than a directory is in the way).
std::expected<void, int> make_directories(const std::string& path);

} // namespace ardovane::os
