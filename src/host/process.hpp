#pragma once
// Ending the process on the page's request: exit with a status, or start the
// program again and end this instance. Both end the process at once from the
// calling thread; nothing is closed or awaited first.

#include <optional>
#include <string>

namespace ardovane::host {

// Flushes the C streams, then _exit(status).
[[noreturn]] void exit_process(int status);

// The program a relaunch starts: the AppImage file named at start, else the
// running executable; nothing when neither is known.
std::optional<std::string> relaunch_program(const std::optional<std::string>& appimage,
                                            const std::string& executable_path);

// Starts `program` (when given) with no arguments, the environment this
// process was started with, its working directory and standard streams, does
// not wait for it, and ends this process with status 0 whether or not the
// start succeeded.
[[noreturn]] void relaunch(const std::optional<std::string>& program);

} // namespace ardovane::host
