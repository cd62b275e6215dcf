// The trial start of a new program: what counts as passing, what is
// reported otherwise, and that nothing it started outlives it.

#include "install/trial.hpp"

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>

#include "updater/fixtures.hpp"

namespace ardovane::updater {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDirectory;
using testing::write_file;

// An empty `failure` means the trial must pass. `field` and `transient` are compared only when a
// failure is expected, so the passing cases leave them at their defaults.
struct TrialCase {
    const char* name;
    const char* script; // the body of the program's shell script
    std::optional<std::string> failure;
    const char* field = ""; // the reason the next update check reports
    bool transient = false;
};

// The expected line is built from the version handed to `run_trial`, here 3.5.0. Trailing carriage
// returns and line ends are ignored, but any further text after the line fails the trial.
TEST(Trial, PassesOnlyWithItsLineAsTheLastOneAndStatusZero) {
    // The doubled backslashes leave `\r\n\n` for the shell's own `printf` to expand. The exit
    // status outranks the line: with the right line and `exit 3` the reason is the status. Of
    // these cases only the hang is transient.
    const TrialCase cases[] = {
        {"the line", "echo starting; echo ardovane-trial-ok 3.5.0", std::nullopt},
        {"the line and a line end", "printf 'ardovane-trial-ok 3.5.0\\r\\n\\n'", std::nullopt},
        {"another version", "echo ardovane-trial-ok 3.4.9",
         "it reported \"ardovane-trial-ok 3.4.9\" instead of \"ardovane-trial-ok 3.5.0\"", "status-0"},
        {"the line, then another", "echo ardovane-trial-ok 3.5.0; echo done",
         "its last line on standard output was not \"ardovane-trial-ok 3.5.0\"", "status-0"},
        {"no output", "true", "its last line on standard output was not \"ardovane-trial-ok 3.5.0\"", "status-0"},
        {"the line, but status 3", "echo ardovane-trial-ok 3.5.0; exit 3", "it ended with status 3", "status-3"},
        {"the dynamic linker's failure",
         "echo 'error while loading shared libraries: libjavascriptcoregtk-4.0.so.18: invalid ELF header' >&2; exit "
         "127",
         "it ended with status 127; its last error line: error while loading shared libraries: "
         "libjavascriptcoregtk-4.0.so.18: invalid ELF header",
         "status-127"},
        {"a crash", "kill -SEGV $$", "it ended by signal 11 (SIGSEGV)", "SIGSEGV"},
        {"a hang", "sleep 30", "it did not finish within 1 s", "timeout", true},
    };
    TempDirectory directory;
    for (const TrialCase& test : cases) {
        auto program = directory / "new.AppImage";
        write_file(program, std::string("#!/bin/sh\n") + test.script + "\n", 0755);
        auto started = std::chrono::steady_clock::now();
        auto result = run_trial(program, *parse_version("3.5.0"), TrialSettings{.limit = 1s, .home = directory / "h"});
        // The whole reason is compared, so a change of wording in `run_trial` has to be made here
        // too.
        if (test.failure) {
            ASSERT_FALSE(result) << test.name;
            EXPECT_EQ(result.error().reason, *test.failure) << test.name;
            EXPECT_EQ(result.error().field_reason, test.field) << test.name;
            EXPECT_EQ(result.error().transient, test.transient) << test.name;
        } else {
            // The streamed operands are evaluated only when the expectation fails, so `error()` is
            // not called on a result that holds a success.
            EXPECT_TRUE(result) << test.name << ": " << result.error().reason;
        }
        // The bound lies between the 1 s limit and the 30 s sleep of the hanging script, so that
        // case passes only if the trial was cut short.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << test.name;
    }
}

// The background subshell inherits the script's standard output, so that stream can stay open
// after the script itself has ended with status 0. The trial must pass all the same, and the
// subshell must be gone.
TEST(Trial, GetsItsOptionAndHomeAndLeavesNothingRunning) {
    TempDirectory directory;
    auto program = directory / "new.AppImage";
    auto marker = directory / "still-running";
    // A helper it starts in the background, as the web engine's processes
    // are, would write the marker if it outlived the trial.
    write_file(program,
               "#!/bin/sh\n"
               "echo \"$1 $ARDOVANE_TRIAL_HOME\" > '" +
                   (directory / "seen").string() +
                   "'\n"
                   "(sleep 2; echo alive > '" +
                   marker.string() +
                   "') &\n"
                   "echo ardovane-trial-ok 3.5.0\n",
               0755);
    auto result = run_trial(program, *parse_version("3.5.0"), TrialSettings{.limit = 5s, .home = directory / "h"});
    ASSERT_TRUE(result) << result.error().reason;
    EXPECT_EQ(read_file(directory / "seen"), "--ardovane-trial " + (directory / "h").string() + "\n");
    // The helper began its 2 s sleep before `run_trial` returned, so after another 2.5 s a
    // surviving helper would have written the marker.
    std::this_thread::sleep_for(2500ms);
    EXPECT_FALSE(std::filesystem::exists(marker)) << "the trial's helper outlived it";
}

// A program that never ran has no status or signal to report, so the reason carries the system's
// error, and the failure counts as transient like a time-out.
TEST(Trial, AProgramThatCannotStartIsReported) {
    TempDirectory directory;
    auto result = run_trial(directory / "missing.AppImage", *parse_version("3.5.0"),
                            TrialSettings{.limit = 1s, .home = directory / "h"});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().reason, "it could not be started: No such file or directory (os error 2)");
    EXPECT_EQ(result.error().field_reason, "not-started");
    EXPECT_TRUE(result.error().transient);
}

// Running, not only waiting to be reaped by whoever adopted it.
bool running(pid_t pid) {
    // The second field of the stat line is the command name in parentheses, which may itself hold
    // spaces and parentheses, so the last ") " is the one that ends it. In "42 (a) b) Z 1" the
    // state is the `Z` two characters after that match. Text without the mark counts as not
    // running.
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto end = stat.rfind(") ");
    return end != std::string::npos && stat.size() > end + 2 && stat[end + 2] != 'Z';
}

// The loader ends during a hanging trial: the trial's first process ends
// with it, and is told who to watch and its limit for the rest of its group.
TEST(Trial, EndsWithTheLoader) {
    TempDirectory directory;
    auto program = directory / "new.AppImage";
    auto seen = directory / "seen";
    // The line is written under another name and then moved, so the polling below finds either no
    // file or a complete one. `exec` keeps the process id, so the `$$` written down is also the id
    // of the sleep.
    write_file(program,
               "#!/bin/sh\necho \"$$ $ARDOVANE_TRIAL_WATCH\" > '" + seen.string() + ".new'\nmv '" + seen.string() +
                   ".new' '" + seen.string() + "'\nexec sleep 30\n",
               0755);
    // Output still buffered at the fork would be copied into the child and could appear twice.
    std::fflush(nullptr);
    pid_t loader = fork();
    if (loader == 0) {
        (void)run_trial(program, *parse_version("3.5.0"), TrialSettings{.limit = 20s, .home = directory / "h"});
        // The child must not return into the test framework, nor run the destructors of objects
        // the parent still uses.
        _exit(0);
    }
    // The wait ends well before the trial's own 20 s limit, so the trial is still hanging when the
    // loader is killed.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!std::filesystem::exists(seen) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    std::istringstream fields(read_file(seen));
    pid_t trial = 0, watched = 0;
    long long limit = 0;
    // If nothing could be read, `trial` stays 0 and the assertion below stops the test before
    // `kill(0, ...)`, which would signal the test's own process group.
    fields >> trial >> watched >> limit;
    EXPECT_EQ(watched, loader);
    EXPECT_EQ(limit, 20000);
    ASSERT_GT(trial, 0);
    // SIGKILL cannot be caught, so the loader gets no chance to end the trial itself.
    kill(loader, SIGKILL);
    waitpid(loader, nullptr, 0);
    // Two seconds are far less than the 20 s limit and the 30 s sleep, so neither of them can be
    // what ended the trial.
    deadline = std::chrono::steady_clock::now() + 2s;
    while (running(trial) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(running(trial)) << "the trial outlived its loader";
    kill(trial, SIGKILL);
}

} // namespace
} // namespace ardovane::updater
