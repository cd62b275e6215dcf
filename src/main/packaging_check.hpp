#pragma once
// The packaging-environment check made at start: a process that carries the
// AppImage variables must run from an AppImage mount.

#include <optional>
#include <string>
#include <vector>

namespace ardovane {

inline constexpr const char* packaging_refusal_text =
    "`APPDIR` or `APPIMAGE` environment variable found but this application was not detected as an AppImage; "
    "this might be a security issue.";

// The values of the variables that name where the AppImage runtime may put
// its ".mount_" directory; null when unset.
struct RuntimeDirectoryVariables {
    const char* tmpdir = nullptr;
    const char* xdg_runtime_dir = nullptr;
    const char* xdg_cache_home = nullptr;
    const char* home = nullptr;
};

// The directories the AppImage runtime puts its ".mount_" directory in, in
// the form the running executable's path has (absolute, links resolved, no
// trailing "/"): the temporary directory (TMPDIR when set and not empty,
// else "/tmp", a relative value taken from the working directory), and,
// where the runtime falls back to them (a temporary directory that does not
// allow running programs), XDG_RUNTIME_DIR and the cache directory
// (XDG_CACHE_HOME, else ~/.cache) when they are absolute.
std::vector<std::string> runtime_directories(const RuntimeDirectoryVariables& variables);

// True when the process may go on. `executable` is the running executable's
// path, or none when it cannot be read; `directories` as above.
bool packaging_environment_ok(const char* appimage, const char* appdir, const std::vector<std::string>& directories,
                              const std::optional<std::string>& executable);

} // namespace ardovane
