#pragma once
// The lock of the launcher jar: a loader takes it at its launcher check and
// holds it until the launcher it started has ended; the waiter that takes
// over the wait keeps it (src/waiter). A second loader that finds it held
// replaces nothing and starts nothing. It is an flock on "<jar>.lock" beside
// the jar, opened close-on-exec, so that neither the launcher nor anything
// it starts holds it; the lock ends with the process that holds it, however
// that ends.

#include <expected>
#include <optional>
#include <string>

namespace ardovane::commands {

// "<jar>.lock" ("Ardovane Launcher.jar.lock").
std::string launcher_lock_path(const std::string& jar);

// Takes the lock of the jar `jar` for this process, making its directory
// when missing. True: this process holds it (now, or already); false:
// another process holds it. The error, when the lock file cannot be made or
// locked: "the launcher lock '<path>' cannot be taken: <OS error text>".
std::expected<bool, std::string> lock_launcher(const std::string& jar);

// Whether this process holds the lock.
bool launcher_lock_held();

// For the exec into the waiter: a new descriptor of the held lock without
// close-on-exec (the caller closes it if the exec fails); nothing when no
// lock is held; the OS error text when it cannot be made.
std::expected<std::optional<int>, std::string> inheritable_launcher_lock();

// Gives the lock up (the launcher has ended); nothing when none is held.
void release_launcher_lock();

} // namespace ardovane::commands
