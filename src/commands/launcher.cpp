// The two commands that end the loader's work: making the runtime tree
// executable and starting the launcher jar.

#include "commands/local.hpp"

#include <cstdio>
#include <unistd.h>

#include "commands/launcher_lock.hpp"
#include "commands/launcher_watch.hpp"
#include "os/relaunch_watch.hpp"

namespace ardovane::commands {

// The mode is applied by the system program, recursively, to every file and
// directory of the tree; its own failures come back as its exit status.
std::expected<int, std::string> chmod(const std::string& path, std::chrono::milliseconds limit) {
    return run_and_wait("chmod", {"-R", "0755", path}, limit);
}

// Holds the calling worker for the launcher's whole life: no time limit.
std::expected<int, std::string> executelauncher(const std::string& path, const std::string& java) {
    // A relaunched program that got here has proved itself.
    os::prove_ready();
    auto status = run_and_wait(java, {"-jar", path}, std::nullopt, launcher_started);
    // Nothing runs from the jar any more: another loader may renew it.
    release_launcher_lock();
    if (launcher_ended()) {
        // The page is gone; it would have asked for this exit.
        std::fflush(nullptr);
        _exit(0);
    }
    return status;
}

} // namespace ardovane::commands
