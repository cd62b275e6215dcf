#pragma once
// What the process got from whoever started it, and the one way the loader
// starts a child process.
//
// Children (`java -version`, `chmod`, the launcher, a relaunched loader, the
// player's browser) get the environment the loader was started with, not
// what the loader or its libraries set for themselves later, and without the
// four variables the AppImage runtime set for the loader (APPIMAGE, APPDIR,
// ARGV0, OWD: they describe the loader's image, whose mount is gone once the
// loader ends). They start in the directory the player started the loader
// in, with nothing blocked, and with the default action for every signal
// except those the loader's parent ignored (nohup): those stay ignored, as
// exec keeps them, but SIGCHLD, which no child can work with ignored.
//
// A loader that carries its web engine (the AppImage) moves the process into
// its image's root, where the engine finds its helper programs. Everything
// done on the player's behalf still happens in the player's directory: the
// bridge's workers each take a working directory of their own (a per-thread
// one, see unshare(2) CLONE_FS) and move it back there.

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace ardovane::os {

// Keeps a copy of the process environment as it is now (without the image's
// variables), the signal actions and mask (os/start_signals.hpp), and the
// current working directory
// open. Called first thing in main(), before anything calls setenv, changes
// a signal's action or changes directory; a second call keeps the first
// state.
void capture_start_state();

// The environment children get: the copy taken at start, or, when none was
// taken (a unit test), the current one.
std::vector<std::string> start_environment();

// The path of the start directory as it is now; empty when unknown.
std::string start_directory_path();

// Gives the calling thread a working directory of its own and moves it to
// the start directory. False when there is no start directory or the thread
// cannot have one (it then stays in the process's directory).
bool enter_start_directory_on_this_thread();

// For a child started by other means (GLib's launcher of the player's
// browser), between fork and exec; both are async-signal-safe. The signal
// actions and mask as spawn_child gives them, and the start directory.
void reset_signals_in_child();
void enter_start_directory_in_child();

// A parent that ignores SIGCHLD passes that on through exec, and then no
// child can be waited for. Puts the default action back; called at start.
void make_children_waitable();

// Starts `program` with `arguments` (the program itself is argument zero) in
// the start directory. A name without "/" is looked up in PATH; a path is used
// as given (relative to the start directory). Gives the child's process id, or
// the error number of the failed start.
std::expected<pid_t, int> spawn_child(const std::string& program, const std::vector<std::string>& arguments);

// What a child may get beyond that.
struct ChildOptions {
    // (open descriptor, number in the child): each is duplicated to that
    // number, which the child then has open across its exec.
    std::vector<std::pair<int, int>> descriptors;
    // Standard input from /dev/null.
    bool no_input = false;
    // The child leads a process group of its own, so that it and everything
    // it starts can be ended together.
    bool own_process_group = false;
    // "NAME=value" entries that replace or join those of the start
    // environment, and names that are left out of it.
    std::vector<std::string> set_environment;
    std::vector<std::string> unset_environment;
    // The signal the child gets when the thread that started it ends (0:
    // none); a child whose starter is already gone does not run at all.
    int parent_death_signal = 0;
};

std::expected<pid_t, int> spawn_child(const std::string& program, const std::vector<std::string>& arguments,
                                      const ChildOptions& options);

} // namespace ardovane::os
