// What a started program inherits from the loader: whoever started the
// loader, and whatever the loader set for itself since, its children are
// waited for, start with nothing blocked and with default signal actions but
// for those the loader's parent ignored (nohup), and get the environment the
// loader was started with, without the AppImage runtime's variables.

#include "commands/local.hpp"
#include "os/start_state.hpp"
#include "scratch.hpp"

#include <csignal>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

namespace ardovane::commands {
namespace {

using testing::read_file;
using testing::ScratchTest;
using testing::write_script;

// Runs `body` in a forked process, so that its signal settings and start
// state stay there, and gives the status it exits with (-1: no exit).
int in_child_process(const std::function<int()>& body) {
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0)
        _exit(body());
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

using ChildrenTest = ScratchTest;

// A parent that ignores SIGHUP and SIGCHLD and blocks SIGTERM passes all on
// through exec; the loader also ignores SIGPIPE for itself. The child keeps
// SIGHUP ignored (bit 1 of SigIgn) and nothing else.
TEST_F(ChildrenTest, AreWaitedForAndKeepOnlyWhatTheLoadersParentIgnored) {
    auto record = scratch / "signals";
    auto program = scratch / "child";
    // Shell built-ins only: a shell that waits for a child of its own blocks
    // every signal meanwhile.
    write_script(program, "while IFS= read -r line; do case $line in Sig[IB]*) echo \"$line\";; esac\n"
                          "done < /proc/$$/status > '" +
                              record.string() + "'\nexit 5");

    int answered = in_child_process([&] {
        std::signal(SIGHUP, SIG_IGN);
        std::signal(SIGCHLD, SIG_IGN);
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGTERM);
        sigprocmask(SIG_BLOCK, &blocked, nullptr);
        os::capture_start_state();
        os::make_children_waitable();
        std::signal(SIGPIPE, SIG_IGN);
        auto status = run_and_wait(program.string(), {});
        return status ? *status : 100;
    });

    EXPECT_EQ(answered, 5) << "100: run_and_wait answered an error";
    EXPECT_EQ(read_file(record), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000001\n");
}

TEST_F(ChildrenTest, GetTheEnvironmentOfTheStartNotLaterChanges) {
    auto record = scratch / "environment";
    auto program = scratch / "child";
    write_script(program, "env > '" + record.string() + "'");

    int answered = in_child_process([&] {
        setenv("ARDOVANE_SET_BEFORE_START", "1", 1);
        setenv("ARDOVANE_CHANGED_LATER", "at start", 1);
        // What the AppImage runtime sets for the loader alone.
        for (const char* name : {"APPIMAGE", "APPDIR", "ARGV0", "OWD"})
            setenv(name, "/tmp/.mount_Ardova1x2y3z", 1);
        setenv("APPIMAGE_EXTRACT_AND_RUN", "1", 1); // the player's own
        os::capture_start_state();
        setenv("ARDOVANE_SET_LATER", "1", 1);
        setenv("ARDOVANE_CHANGED_LATER", "later", 1);
        unsetenv("ARDOVANE_SET_BEFORE_START");
        auto status = run_and_wait(program.string(), {});
        return status ? *status : 100;
    });

    ASSERT_EQ(answered, 0);
    auto environment = "\n" + read_file(record);
    EXPECT_NE(environment.find("\nARDOVANE_SET_BEFORE_START=1\n"), std::string::npos) << environment;
    EXPECT_NE(environment.find("\nARDOVANE_CHANGED_LATER=at start\n"), std::string::npos) << environment;
    EXPECT_EQ(environment.find("ARDOVANE_SET_LATER"), std::string::npos) << environment;
    EXPECT_NE(environment.find("\nAPPIMAGE_EXTRACT_AND_RUN=1\n"), std::string::npos) << environment;
    for (const char* name : {"APPIMAGE=", "APPDIR=", "ARGV0=", "OWD="})
        EXPECT_EQ(environment.find("\n" + std::string(name)), std::string::npos) << name << environment;
}

} // namespace
} // namespace ardovane::commands
