#pragma once
// The working directory the player started the loader in.
//
// The AppImage's web engine finds its helper programs relative to the
// image's root, so a loader that carries its engine moves the process into
// that root at start. Everything done on the player's behalf still happens in
// the player's directory: the workers of the bridge each take their own
// working directory (a per-thread one, see unshare(2) CLONE_FS) and move it
// back there, and every child starts there.

namespace ardovane::os {

// Opens the current working directory and keeps it open for the life of the
// process. Call first thing in main(), before anything changes directory.
void keep_start_directory();

// The kept directory as an open descriptor, or -1 when it could not be opened.
int start_directory();

// Gives the calling thread a working directory of its own and moves it to the
// kept directory. False when the thread cannot have one (it then stays in the
// process's directory).
bool enter_start_directory_on_this_thread();

} // namespace ardovane::os
