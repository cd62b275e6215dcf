#include "main/packaging_check.hpp"

namespace ardovane {

bool packaging_environment_ok(const char* appimage, const char* appdir, const char* tmpdir,
                              const std::optional<std::string>& executable) {
    if (!appimage && !appdir)
        return true;
    if (!executable)
        return true;
    std::string mounts = std::string(tmpdir ? tmpdir : "/tmp") + "/.mount_";
    return executable->starts_with(mounts);
}

} // namespace ardovane
