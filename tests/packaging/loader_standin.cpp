// Stand-in for the loader behind AppRun in the runtime's signal tests: it
// takes its start state as the loader does, ignores SIGPIPE for itself,
// starts the program given as its argument through the loader's one way of
// starting a child, and exits with that child's status.
#include <csignal>
#include <sys/wait.h>

#include "os/start_state.hpp"

int main(int argc, char** argv) {
    ardovane::os::capture_start_state();
    ardovane::os::make_children_waitable();
    std::signal(SIGPIPE, SIG_IGN);
    if (argc < 2)
        return 100;
    auto child = ardovane::os::spawn_child(argv[1], {});
    if (!child)
        return 101;
    int status = 0;
    if (waitpid(*child, &status, 0) != *child)
        return 102;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 103;
}
