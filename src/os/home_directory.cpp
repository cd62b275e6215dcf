/*
 * Finds the directories by falling back step by step: cache_directory() asks its own variable,
 * then home_directory(), which asks HOME before the password database.
 */
#include "os/home_directory.hpp"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace ardovane::os {

std::optional<std::string> password_database_home() {
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        int error = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the entry's strings did not fit. The buffer doubles, for example from 4096
        // to 8192 bytes, until it has reached 1 MiB; a further ERANGE then gives nullopt.
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0')
            return std::nullopt;
        // Copied, because pw_dir points into the local buffer.
        return std::string(found->pw_dir);
    }
}

std::optional<std::string> home_directory() {
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::string(home);
    return password_database_home();
}

std::optional<std::string> cache_directory() {
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/')
        return std::string(cache);
    auto home = home_directory();
    if (!home)
        return std::nullopt;
    return *home + "/.cache";
}

} // namespace ardovane::os
