#include "host/process.hpp"

#include <cstdio>
#include <limits.h>
#include <unistd.h>
#include <vector>

#include "os/start_state.hpp"

namespace ardovane::host {

void exit_process(int status) {
    std::fflush(nullptr);
    _exit(status);
}

std::optional<std::string> relaunch_program(const std::optional<std::string>& appimage,
                                            const std::string& executable_path) {
    if (appimage && !appimage->empty())
        return appimage;
    if (!executable_path.empty())
        return executable_path;
    return std::nullopt;
}

void relaunch(const std::optional<std::string>& program) {
    std::fflush(nullptr);
    if (program)
        (void)os::spawn_child(*program, {});
    _exit(0);
}

std::string running_executable_path() {
    std::vector<char> buffer(PATH_MAX);
    for (;;) {
        auto length = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0)
            return {};
        if (static_cast<std::size_t>(length) < buffer.size())
            return std::string(buffer.data(), static_cast<std::size_t>(length));
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace ardovane::host
