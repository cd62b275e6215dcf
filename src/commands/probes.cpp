// The platform probes: architecture, Java start, local file size.

#include "commands/local.hpp"
#include "text/utf8.hpp"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <sys/utsname.h>

namespace ardovane::commands {

// When uname fails the answer is an empty string, not an error, so a caller has to expect it.
std::string archfinder() {
    utsname names{};
    if (uname(&names) != 0)
        return "";
    // The length is bounded by the array, so a name that fills it without a terminator is not read
    // past its end.
    auto machine = std::string_view(names.machine, strnlen(names.machine, sizeof names.machine));
    return utf8_lossy(machine);
}

std::expected<int, std::string> java_check(const std::string& java, std::chrono::milliseconds limit) {
    return run_and_wait(java, {"-version"}, limit);
}

std::expected<std::uint64_t, std::string> getfilesize(const std::string& path) {
    struct stat metadata {};
    if (stat(path.c_str(), &metadata) != 0)
        return std::unexpected(os_error_text(errno));
    return static_cast<std::uint64_t>(metadata.st_size);
}

} // namespace ardovane::commands
