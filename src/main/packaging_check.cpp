#include "main/packaging_check.hpp"

#include <climits>
#include <unistd.h>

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

std::optional<std::string> running_executable_path() {
    char buffer[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer)
        return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(length));
}

} // namespace ardovane
