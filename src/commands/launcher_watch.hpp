#pragma once
// The launcher that `executelauncher` waits for, as the shell sees it when the
// page hands the rest of the run over: its process id, and whether its end
// is to end the process (the page that would ask for the exit is gone).

#include <optional>

#include <sys/types.h>

namespace ardovane::commands {

// The running launcher's process id; nothing before the start and once
// `executelauncher` has waited for its end.
std::optional<pid_t> running_launcher();

// From now on the end of the running launcher ends the process with status
// 0. False, and nothing changes, when no launcher is running (it has ended
// and its answer is on its way to the page).
bool exit_when_launcher_ends();

// For `executelauncher`: the launcher `pid` runs; it has ended (gives whether
// the process is to end now).
void launcher_started(pid_t pid);
bool launcher_ended();

} // namespace ardovane::commands
