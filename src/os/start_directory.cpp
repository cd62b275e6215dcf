#include "os/start_directory.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace ardovane::os {

namespace {
int kept = -1;
} // namespace

void keep_start_directory() {
    if (kept < 0)
        kept = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

int start_directory() { return kept; }

bool enter_start_directory_on_this_thread() {
    if (kept < 0)
        return false;
    // Without its own file-system attributes the thread would move every
    // thread of the process.
    if (unshare(CLONE_FS) != 0)
        return false;
    return fchdir(kept) == 0;
}

} // namespace ardovane::os
