#pragma once
// Handing the rest of the run to the waiter (src/waiter): once the page needs
// nothing more than the exit when the launcher ends, the process replaces its
// image with the waiter, which keeps the process id (the launcher stays its
// child), the command line and the process name, waits for the launcher and
// exits with status 0.
//
// The waiter comes from a sealed memory file that holds the bytes carried in
// the program, so the plain program and the AppImage need no file beside
// them, and what runs is always the waiter of this build.

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "os/start_signals.hpp"

namespace ardovane::host {

// The host service by which the page says that it needs nothing more than
// the exit with status 0 when the launcher ends.
inline constexpr std::string_view exit_after_launcher_module = "process";
inline constexpr std::string_view exit_after_launcher_cmd = "exit_after_launcher";

// Why the run cannot be handed over now, or nothing when it can: a launcher
// runs, and the page's only calls in flight (`running`, by name, with their
// counts) are `executelauncher` and this request, and the worker pool runs
// nothing else (`pool_tasks` counts both).
std::optional<std::string> hand_over_refusal(std::optional<pid_t> launcher,
                                             const std::map<std::string, std::size_t, std::less<>>& running,
                                             std::size_t pool_tasks);

// What the waiter is started with.
struct WaiterStart {
    std::vector<std::string> arguments;   // the process's own command line
    std::vector<std::string> environment; // `environment` and the waiter's variables
};

// `command_line` as /proc/self/cmdline gives it (arguments each ended by a
// null byte); `name` the process name (comm). Without a command line the name
// is argument zero. `launcher_lock`: the descriptor of the launcher lock
// (commands/launcher_lock.hpp), open without close-on-exec, which the waiter
// keeps until the launcher has ended.
WaiterStart waiter_start(std::string_view command_line, std::string_view name, pid_t launcher,
                         const os::SignalState& signals, std::vector<std::string> environment,
                         std::optional<int> launcher_lock = std::nullopt);

// The same for this process: its command line and name, the signals it was
// started with and the environment its children get.
WaiterStart waiter_start_for_this_process(pid_t launcher, std::optional<int> launcher_lock = std::nullopt);

// Puts `program` into a sealed memory file and execs it with `start`. Returns
// only when that fails, with the reason.
std::string exec_from_memory(std::span<const unsigned char> program, const WaiterStart& start);

} // namespace ardovane::host
