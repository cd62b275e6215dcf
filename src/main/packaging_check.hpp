#pragma once
// The packaging-environment check made at start: a process that carries the
// AppImage variables must run from an AppImage mount.

#include <optional>
#include <string>

namespace ardovane {

inline constexpr const char* packaging_refusal_text =
    "`APPDIR` or `APPIMAGE` environment variable found but this application was not detected as an AppImage; "
    "this might be a security issue.";

// True when the process may go on. `executable` is the running executable's
// path, or none when it cannot be read.
bool packaging_environment_ok(const char* appimage, const char* appdir, const char* tmpdir,
                              const std::optional<std::string>& executable);

} // namespace ardovane
