#pragma once
// What the process got from whoever started it, and the one way the loader
// starts a child process.
//
// Children (`java -version`, `chmod`, the launcher, a relaunched loader) get
// the environment the loader was started with, not what the loader or its
// libraries set for themselves later, and they start with the default action
// for every signal and nothing blocked, whatever the loader's own settings or
// those it inherited.

#include <expected>
#include <string>
#include <vector>

#include <sys/types.h>

namespace ardovane::os {

// Keeps a copy of the process environment as it is now. Called first thing
// in main(), before anything calls setenv; a second call keeps the first copy.
void capture_start_state();

// The environment children get: the copy taken at start, or, when none was
// taken (a unit test), the current one.
std::vector<std::string> start_environment();

// A parent that ignores SIGCHLD passes that on through exec, and then no
// child can be waited for. Puts the default action back; called at start.
void make_children_waitable();

// Starts `program` with `arguments` (the program itself is argument zero).
// A name without "/" is looked up in PATH; a path is used as given. Gives the
// child's process id, or the error number of the failed start.
std::expected<pid_t, int> spawn_child(const std::string& program, const std::vector<std::string>& arguments);

} // namespace ardovane::os
