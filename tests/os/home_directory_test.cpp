/*
 * Checks where the home directory comes from: a non-empty HOME is used unchanged, and an unset or
 * empty one gives way to the password database.
 */
#include "os/home_directory.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

namespace ardovane::os {
namespace {

// The password database's answer, read the plain way.
std::optional<std::string> expected_password_home() {
    const passwd* entry = getpwuid(getuid());
    // No entry, no directory and an empty directory all count as no home.
    if (!entry || !entry->pw_dir || !*entry->pw_dir)
        return std::nullopt;
    return std::string(entry->pw_dir);
}

TEST(HomeDirectory, HomeVariableFirstThenThePasswordDatabase) {
    const char* saved = std::getenv("HOME");
    // Copied, because the setenv calls below can invalidate the pointer from getenv.
    const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    struct Case {
        std::optional<std::string> home; // nothing: unset
        std::optional<std::string> expected;
    } cases[] = {
        {"/home/player", "/home/player"},
        {"relative/home", "relative/home"}, // taken as it is
        {"", expected_password_home()},
        {std::nullopt, expected_password_home()},
    };
    for (const auto& each : cases) {
        each.home ? setenv("HOME", each.home->c_str(), 1) : unsetenv("HOME");
        EXPECT_EQ(home_directory(), each.expected) << (each.home ? *each.home : "<unset>");
    }
    // Reached even after a mismatch, since the loop uses EXPECT and not ASSERT.
    previous ? setenv("HOME", previous->c_str(), 1) : unsetenv("HOME");
    EXPECT_EQ(password_database_home(), expected_password_home());
}

} // namespace
} // namespace ardovane::os
