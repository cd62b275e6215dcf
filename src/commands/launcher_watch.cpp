/*
 * Shares the launcher's process id and the exit request between threads under one mutex, so a
 * request is either recorded before launcher_ended reads it or refused with false.
 */
#include "commands/launcher_watch.hpp"

#include <mutex>

namespace ardovane::commands {

namespace {

struct Watch {
    std::mutex mutex;
    std::optional<pid_t> launcher;
    bool exit_at_end = false;
};

Watch& watch() {
    static Watch instance;
    return instance;
}

} // namespace

std::optional<pid_t> running_launcher() {
    std::lock_guard lock(watch().mutex);
    return watch().launcher;
}

bool exit_when_launcher_ends() {
    std::lock_guard lock(watch().mutex);
    if (!watch().launcher)
        return false;
    watch().exit_at_end = true;
    return true;
}

void launcher_started(pid_t pid) {
    std::lock_guard lock(watch().mutex);
    watch().launcher = pid;
}

bool launcher_ended() {
    std::lock_guard lock(watch().mutex);
    // Clearing the id and reading the flag under one lock leaves no gap for a late request.
    watch().launcher.reset();
    return watch().exit_at_end;
}

} // namespace ardovane::commands
