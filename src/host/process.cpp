#include "host/process.hpp"

#include <cstdio>
#include <unistd.h>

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

} // namespace ardovane::host
