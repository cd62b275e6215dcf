#pragma once
// The user's home and cache directories.

#include <optional>
#include <string>

namespace ardovane::os {

// The home directory of the current user in the password database; nothing
// when there is no entry or it names none.
std::optional<std::string> password_database_home();

// $HOME when it is set and not empty, else password_database_home().
std::optional<std::string> home_directory();

// The user's cache directory: $XDG_CACHE_HOME when it is an absolute path,
// else ".cache" in the home directory; nothing without a home directory.
std::optional<std::string> cache_directory();

} // namespace ardovane::os
