/*
 * Checks how the home, data and app directories follow from HOME, the XDG variables and the
 * password database. Each table row is wrapped by table_environment into an Environment of two
 * callbacks, BaseDirectories::resolve turns that into paths, and directory_query makes the text
 * for home and data. The rows do not read the real environment, so their results do not depend on
 * the machine. Only the last test asks the running process.
 */
#include "host/directories.hpp"

#include <gtest/gtest.h>
#include <map>

namespace ardovane::host {
namespace {

struct DirectoryCase {
    std::string name;
    // A missing key means the variable is unset, an empty value that it is set to nothing. Both
    // must lead to the fallback, so the table has rows for each.
    std::map<std::string, std::string> variables;
    std::optional<std::string> password_home;
    std::string home; // the answers of the queries; "" means the error text
    std::string data;
    // Compared as it stands, without directory_query, and so written without a trailing slash. It
    // is empty when neither a home nor an absolute XDG_CONFIG_HOME is there.
    std::optional<std::string> app;
};

Environment table_environment(const DirectoryCase& scenario) {
    // The row is captured by copy, so the callbacks do not depend on the caller's object. The
    // return type is spelled out because the two returns have different types.
    return {[scenario](std::string_view name) -> std::optional<std::string> {
                auto found = scenario.variables.find(std::string(name));
                if (found == scenario.variables.end())
                    return std::nullopt;
                return found->second;
            },
            [scenario] { return scenario.password_home; }};
}

class DirectoryQueries : public ::testing::TestWithParam<DirectoryCase> {};

TEST_P(DirectoryQueries, AnswerTheLocationWithOneTrailingSlash) {
    const auto& scenario = GetParam();
    auto directories = BaseDirectories::resolve(table_environment(scenario));
    // Folds value and error into one string, so that a single table column can hold either.
    auto answer = [](const std::expected<std::string, std::string>& result) {
        return result ? *result : result.error();
    };
    const std::string error = "Path Error: unable to determine base dir path";
    EXPECT_EQ(answer(directory_query(directories.home)), scenario.home.empty() ? error : scenario.home);
    EXPECT_EQ(answer(directory_query(directories.data)), scenario.data.empty() ? error : scenario.data);
    EXPECT_EQ(directories.app, scenario.app);
    // The lookup by enum value must give the same as the field, including when there is no
    // directory.
    EXPECT_EQ(directories.location(BaseDirectory::App), scenario.app);
}

// Trailing slashes shrink to one: "/home/u//" gives "/home/u/", while "/" stays "/" and its data
// directory is "/.local/share/", without a doubled slash. A relative or empty XDG value counts as
// unset. The locations are resolved separately: with no home but absolute XDG paths, home fails
// while data and app are still found.
INSTANTIATE_TEST_SUITE_P(
    Environments, DirectoryQueries,
    ::testing::Values(
        DirectoryCase{
            "plain", {{"HOME", "/home/u"}}, "/pw", "/home/u/", "/home/u/.local/share/", "/home/u/.config/Ardovane"},
        DirectoryCase{"trailing_slash",
                      {{"HOME", "/home/u/"}},
                      "/pw",
                      "/home/u/",
                      "/home/u/.local/share/",
                      "/home/u/.config/Ardovane"},
        DirectoryCase{"doubled_trailing_slash",
                      {{"HOME", "/home/u//"}},
                      "/pw",
                      "/home/u/",
                      "/home/u/.local/share/",
                      "/home/u/.config/Ardovane"},
        DirectoryCase{"root", {{"HOME", "/"}}, "/pw", "/", "/.local/share/", "/.config/Ardovane"},
        DirectoryCase{"unset_uses_password_database",
                      {},
                      "/var/lib/player",
                      "/var/lib/player/",
                      "/var/lib/player/.local/share/",
                      "/var/lib/player/.config/Ardovane"},
        DirectoryCase{"empty_uses_password_database",
                      {{"HOME", ""}},
                      "/var/lib/player",
                      "/var/lib/player/",
                      "/var/lib/player/.local/share/",
                      "/var/lib/player/.config/Ardovane"},
        DirectoryCase{"no_home_anywhere", {}, std::nullopt, "", "", std::nullopt},
        DirectoryCase{"no_home_but_absolute_xdg",
                      {{"XDG_DATA_HOME", "/xdg/data"}, {"XDG_CONFIG_HOME", "/xdg/config"}},
                      std::nullopt,
                      "",
                      "/xdg/data/",
                      "/xdg/config/Ardovane"},
        DirectoryCase{"relative_xdg_ignored",
                      {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "data"}, {"XDG_CONFIG_HOME", "config"}},
                      "/pw",
                      "/home/u/",
                      "/home/u/.local/share/",
                      "/home/u/.config/Ardovane"},
        DirectoryCase{"absolute_xdg",
                      {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/xdg/data/"}, {"XDG_CONFIG_HOME", "/xdg/config"}},
                      "/pw",
                      "/home/u/",
                      "/xdg/data/",
                      "/xdg/config/Ardovane"},
        DirectoryCase{"empty_xdg_ignored",
                      {{"HOME", "/home/u"}, {"XDG_DATA_HOME", ""}, {"XDG_CONFIG_HOME", ""}},
                      "/pw",
                      "/home/u/",
                      "/home/u/.local/share/",
                      "/home/u/.config/Ardovane"}),
    [](const auto& info) { return info.param.name; });

// The match is case-sensitive and on the whole name, so "AppData" is not taken for "App" or
// "Data".
TEST(BaseDirectoryNames, ParseOnlyTheExactNames) {
    EXPECT_EQ(parse_base_directory("Home"), BaseDirectory::Home);
    EXPECT_EQ(parse_base_directory("Data"), BaseDirectory::Data);
    EXPECT_EQ(parse_base_directory("App"), BaseDirectory::App);
    EXPECT_EQ(parse_base_directory("home"), std::nullopt);
    EXPECT_EQ(parse_base_directory("AppData"), std::nullopt);
    // Each name must parse back to its own value, which keeps the two conversions in step.
    for (auto base : {BaseDirectory::Home, BaseDirectory::Data, BaseDirectory::App})
        EXPECT_EQ(parse_base_directory(base_directory_name(base)), base);
}

// Asks the fallback directly instead of going through HOME. The user running the tests needs an
// entry with an absolute home directory.
TEST(ProcessEnvironment, FallsBackToThePasswordDatabaseEntry) {
    auto home = Environment::process().password_home();
    ASSERT_TRUE(home.has_value());
    EXPECT_TRUE(home->starts_with('/')) << *home;
}

} // namespace
} // namespace ardovane::host
