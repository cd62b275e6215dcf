#pragma once
// The local commands: they work on this machine only (probes, ZIP
// extraction, permissions, the launcher start). Each is a plain function of
// its typed arguments; the bridge decodes the page's arguments and carries the
// answer back. An error is the exact text the page sees.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "archive/unzip.hpp"
#include "text/os_error.hpp"

namespace ardovane::commands {

// The C library's message for `error_number` (in the process locale) followed
// by " (os error N)".
using ardovane::os_error_text;

// Starts `program` with `arguments` (no shell; a name without "/" is looked up
// in PATH), with the loader's directory and standard streams, the environment
// the loader was started with, default signal actions and no blocked signal
// (os::spawn_child), and waits for it. Gives the exit status (0 to 255), or one of the texts
// "Ошибка при запуске: ..." and "Ошибка при ожидании конца: ...". A child
// ended by a signal gives "Ошибка при ожидании конца: процесс завершён
// сигналом N (SIGNAME)". With a `limit`, a child still running after it is
// killed (SIGKILL) and waited for, and the text is "Ошибка при ожидании
// конца: процесс не завершился за 60 с и остановлен" (the limit's length).
// `started`, when given, is called with the child's process id once it runs.
std::expected<int, std::string> run_and_wait(const std::string& program, const std::vector<std::string>& arguments,
                                             std::optional<std::chrono::milliseconds> limit = std::nullopt,
                                             const std::function<void(pid_t)>& started = {});

// How long `java -version` and `chmod` may run. Both end well within a second
// on a working machine (chmod of a whole runtime tree included); a child that
// hangs would otherwise keep the splash on its status for ever. The launcher
// has no limit: it runs as long as the player plays.
inline constexpr std::chrono::milliseconds child_time_limit{60000};

// The kernel's machine name (uname), never mapped; invalid UTF-8 becomes U+FFFD.
std::string archfinder();

// Exit status of `java -version`, or the error text of run_and_wait.
std::expected<int, std::string> java_check(const std::string& java, std::chrono::milliseconds limit = child_time_limit);

// Size in bytes of `path`, following symbolic links; the OS error text when
// its metadata cannot be read.
std::expected<std::uint64_t, std::string> getfilesize(const std::string& path);

// Exit status of the system `chmod -R 0755 path`.
std::expected<int, std::string> chmod(const std::string& path, std::chrono::milliseconds limit = child_time_limit);

// Starts `java -jar path`, waits until the launcher has ended and gives its
// exit status. While it waits, the launcher is the one of launcher_watch.hpp;
// when the shell has asked for the exit at the launcher's end, that end ends
// the process with status 0 instead. The launcher lock (launcher_lock.hpp)
// is given up once the launcher has ended.
std::expected<int, std::string> executelauncher(const std::string& path, const std::string& java);

} // namespace ardovane::commands
