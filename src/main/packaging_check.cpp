/*
 * Decides whether the running executable lies in an AppImage mount, by comparing its path with the
 * directories where a mount may be. Both sides must have the same canonical form, since the
 * comparison is by plain text prefix.
 */
#include "main/packaging_check.hpp"

#include <filesystem>

namespace ardovane {

namespace {

// `value` as the runtime finds it: with links resolved where it exists,
// else in lexically normal absolute form.
std::string canonical_directory(const std::string& value) {
    std::error_code error;
    auto resolved = std::filesystem::canonical(value, error);
    // canonical() fails for a path that does not exist; the fallback works on the text alone, so
    // "/a/../b/" becomes "/b/".
    if (error)
        resolved = std::filesystem::absolute(value, error).lexically_normal();
    std::string text = resolved.native();
    // The size check keeps the root as "/" instead of an empty string.
    while (text.size() > 1 && text.ends_with('/'))
        text.pop_back();
    return text;
}

} // namespace

// Must run before TrialHome::make(), which points HOME and XDG_CACHE_HOME at the trial's
// directory.
std::vector<std::string> runtime_directories(const RuntimeDirectoryVariables& variables) {
    std::vector<std::string> directories;
    directories.push_back(canonical_directory(variables.tmpdir && *variables.tmpdir ? variables.tmpdir : "/tmp"));
    if (variables.xdg_runtime_dir && *variables.xdg_runtime_dir == '/')
        directories.push_back(canonical_directory(variables.xdg_runtime_dir));
    if (variables.xdg_cache_home && *variables.xdg_cache_home == '/')
        directories.push_back(canonical_directory(variables.xdg_cache_home));
    else if (variables.home && *variables.home == '/')
        directories.push_back(canonical_directory(std::string(variables.home) + "/.cache"));
    return directories;
}

bool packaging_environment_ok(const char* appimage, const char* appdir, const std::vector<std::string>& directories,
                              const std::optional<std::string>& executable) {
    if (!appimage && !appdir)
        return true;
    if (!executable)
        return true;
    for (const auto& directory : directories) {
        // The root is special-cased to give "/.mount_" and not "//.mount_".
        auto mounts = (directory == "/" ? std::string() : directory) + "/.mount_";
        if (executable->starts_with(mounts))
            return true;
    }
    return false;
}

} // namespace ardovane
