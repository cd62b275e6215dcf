#pragma once
// Ending the process on the page's request: exit with a status, or start the
// program again and end this instance. Both end the process at once from the
// calling thread; nothing is closed or awaited first.

#include <optional>
#include <string>

#include "os/relaunch_watch.hpp"

namespace ardovane::host {

// Flushes the C streams, then _exit(status).
[[noreturn]] void exit_process(int status);

// The program a relaunch starts: the AppImage file named at start, else the
// running executable; nothing when neither is known.
std::optional<std::string> relaunch_program(const std::optional<std::string>& appimage,
                                            const std::string& executable_path);

// How long a relaunched program has to show its page before the previous
// program is put back.
inline constexpr unsigned page_seconds = 60;

// How long it then has to reach the launcher start (or end) before the same
// happens: the build's ARDOVANE_PROOF_SECONDS, set at start.
void set_proof_seconds(unsigned seconds);

// Starts `program` (when given) with no arguments, the environment this
// process was started with, its working directory and standard streams.
// When an install kept the previous program for it (os/relaunch_watch.hpp),
// the new program starts in a process group of its own and this process
// becomes the watch over it (src/waiter/watch.h) until it has proved itself,
// and ends as the new program ends. Otherwise it does not wait for it and
// ends this process with status 0 whether or not the start succeeded.
[[noreturn]] void relaunch(const std::optional<std::string>& program);

// The watched relaunch of `program` with the previous program the install
// kept; `seconds` for its page, `proof_seconds` from its page to "ready".
[[noreturn]] void relaunch_watched(const std::string& program, const os::PreviousProgram& previous, unsigned seconds,
                                   unsigned proof_seconds);

} // namespace ardovane::host
