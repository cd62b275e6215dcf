#pragma once
// The user's home directory.

#include <optional>
#include <string>

namespace ardovane::os {

// The home directory of the current user in the password database; nothing
// when there is no entry or it names none.
std::optional<std::string> password_database_home();

// $HOME when it is set and not empty, else password_database_home().
std::optional<std::string> home_directory();

} // namespace ardovane::os
