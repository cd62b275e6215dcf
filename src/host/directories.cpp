/*
 * Works out the user's base directories from an `Environment` and turns them into paths and query
 * answers. `BaseDirectories::resolve` settles the home first, because the data and configuration
 * directories fall back to places below it, and the application directory then hangs off the
 * configuration directory. A location that cannot be found stays empty, and `directory_query`
 * turns that into an error text.
 */
#include "host/directories.hpp"

#include <cstdlib>

#include "os/home_directory.hpp"

namespace ardovane::host {

namespace {

std::optional<std::string> environment_variable(std::string_view name) {
    // The view need not end in a null byte, so it is copied into a string for `getenv`. The result
    // is copied as well, since later changes to the environment may invalidate the pointer.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

// A relative or empty value counts as not set, so the caller falls back to the directory below the
// home.
std::optional<std::string> absolute_variable(const Environment& environment, std::string_view name) {
    auto value = environment.variable(name);
    if (!value || !value->starts_with('/'))
        return std::nullopt;
    return value;
}

} // namespace

std::optional<BaseDirectory> parse_base_directory(std::string_view name) {
    if (name == "Home")
        return BaseDirectory::Home;
    if (name == "Data")
        return BaseDirectory::Data;
    if (name == "App")
        return BaseDirectory::App;
    return std::nullopt;
}

std::string_view base_directory_name(BaseDirectory base) {
    switch (base) {
    case BaseDirectory::Home: return "Home";
    case BaseDirectory::Data: return "Data";
    case BaseDirectory::App: return "App";
    }
    return "Home";
}

Environment Environment::process() {
    return {environment_variable, os::password_database_home};
}

std::string join_path(std::string_view directory, std::string_view component) {
    std::string joined(directory);
    // Trims a run of slashes down to one: "/a//" becomes "/a/", and "//" becomes "/", so the root
    // survives.
    while (joined.size() > 1 && joined.ends_with("//"))
        joined.pop_back();
    if (!joined.ends_with('/'))
        joined += '/';
    joined += component;
    return joined;
}

BaseDirectories BaseDirectories::resolve(const Environment& environment) {
    BaseDirectories directories;
    auto home = environment.variable("HOME");
    // An empty HOME is treated like a missing one, and the password database is asked instead.
    if (home && !home->empty())
        directories.home = home;
    else
        directories.home = environment.password_home();

    directories.data = absolute_variable(environment, "XDG_DATA_HOME");
    if (!directories.data && directories.home)
        directories.data = join_path(*directories.home, ".local/share");

    directories.config = absolute_variable(environment, "XDG_CONFIG_HOME");
    if (!directories.config && directories.home)
        directories.config = join_path(*directories.home, ".config");

    // Depends on the configuration directory alone: with XDG_CONFIG_HOME=/cfg and no home it is
    // still /cfg/Ardovane. With just a home of /home/u it is /home/u/.config/Ardovane.
    if (directories.config)
        directories.app = join_path(*directories.config, bundle_identifier);
    return directories;
}

// Returns a reference to a member, so the object must outlive its use.
const std::optional<std::string>& BaseDirectories::location(BaseDirectory base) const {
    switch (base) {
    case BaseDirectory::Home: return home;
    case BaseDirectory::Data: return data;
    case BaseDirectory::App: return app;
    }
    return home;
}

std::expected<std::string, std::string> directory_query(const std::optional<std::string>& location) {
    if (!location)
        return std::unexpected("Path Error: " + std::string(unable_to_determine_text));
    std::string text = *location;
    while (text.size() > 1 && text.ends_with("//"))
        text.pop_back();
    if (!text.ends_with('/'))
        text += '/';
    return text;
}

} // namespace ardovane::host
