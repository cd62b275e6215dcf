#pragma once
// The base directories against which the page's relative paths and directory
// queries are resolved: the user's home, the user data directory and the
// application directory (the user configuration directory + "Ardovane").

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ardovane::host {

enum class BaseDirectory { Home, Data, App };

// "Home", "Data", "App" (exact, case-sensitive).
std::optional<BaseDirectory> parse_base_directory(std::string_view name);
std::string_view base_directory_name(BaseDirectory base);

inline constexpr std::string_view bundle_identifier = "Ardovane";
inline constexpr std::string_view unable_to_determine_text = "unable to determine base dir path";

// Where the directories come from. Tests hand in tables; the shell hands in
// the process environment and the password database.
struct Environment {
    // The value of an environment variable, or nothing when it is not set.
    std::function<std::optional<std::string>(std::string_view name)> variable;
    // The home directory of the current user in the password database.
    std::function<std::optional<std::string>()> password_home;

    static Environment process();
};

// The locations, resolved once. A location that cannot be determined (no
// home directory anywhere) is empty.
struct BaseDirectories {
    std::optional<std::string> home;
    std::optional<std::string> data;
    std::optional<std::string> config;
    std::optional<std::string> app;

    static BaseDirectories resolve(const Environment& environment);
    const std::optional<std::string>& location(BaseDirectory base) const;
};

// The answer of a directory query: the location with exactly one trailing
// "/" ("/" stays "/"), or "Path Error: unable to determine base dir path".
std::expected<std::string, std::string> directory_query(const std::optional<std::string>& location);

// `directory` joined with `component` as one path component: exactly one
// "/" in between.
std::string join_path(std::string_view directory, std::string_view component);

} // namespace ardovane::host
