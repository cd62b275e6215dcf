// The watched relaunch after an update: the new program proves itself or
// the previous one is put back at the player's path and started; a kill of
// the watch leaves one whole program there.

#include "host/process.hpp"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "host/temp_tree.hpp"
#include "os/start_state.hpp"
#include "waiter/watch.h"

namespace ardovane::host {
namespace {

using namespace std::chrono_literals;

std::string read_text(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The player's AppImage path holding the new program, the previous one kept
// in its work directory, and the record of failed versions.
class WatchedRelaunch : public ::testing::Test {
protected:
    WatchedRelaunch()
        : program(tree.path("bin/Ardovane.AppImage")), work(tree.directory("tmp/ardovane-update-Abc123")),
          previous(work + "/current_app.AppImage"), record(tree.path("cache/ardovane-failed-versions")),
          report(tree.path("cache/ardovane-field-report")) {
        // The previous program, when put back and started, says where it ran.
        write_script(previous, "echo \"previous ran in $PWD\" > '" + tree.path("previous-ran") + "'\nexit 0\n");
    }

    void write_script(const std::string& path, const std::string& body) {
        tree.file(path.substr(tree.root().size() + 1), "#!/bin/sh\n" + body);
        std::filesystem::permissions(path, std::filesystem::perms(0755));
    }

    // The new program; it reports over the pipe it is given.
    void new_program(const std::string& body) {
        write_script(program, "report() { echo \"$1\" > /proc/self/fd/$ARDOVANE_PROOF_FD; }\n" + body);
    }

    // Runs the relaunch in a process of its own, as the loader does it, and
    // gives that process's id.
    pid_t relaunch_in_child(unsigned seconds, unsigned proof_seconds = 3) {
        std::fflush(nullptr);
        pid_t child = fork();
        if (child == 0) {
            int lock = ::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            flock(lock, LOCK_EX);
            if (chdir(tree.root().c_str()) != 0)
                _exit(98);
            // As at the loader's start: the player's directory is kept.
            os::capture_start_state();
            relaunch_watched(program,
                             os::PreviousProgram{.program = program,
                                                 .previous = previous,
                                                 .version = "3.5.0",
                                                 .failed_record = record,
                                                 .field_report = report,
                                                 .lock = lock},
                             seconds, proof_seconds);
        }
        return child;
    }

    // The watch's status, or nothing when it did not end in time.
    static std::optional<int> wait_for(pid_t pid, std::chrono::seconds limit = 20s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            if (waitpid(pid, &status, WNOHANG) == pid)
                return status;
            std::this_thread::sleep_for(20ms);
        }
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return std::nullopt;
    }

    bool previous_kept() const { return std::filesystem::exists(previous); }

    testing::TempTree tree;
    std::string program, work, previous, record, report;
};

// "KIND" of the record's line for 3.5.0 ("VERSION KIND TIME CAUSE"), or
// nothing without one.
std::optional<std::string> recorded_kind(const std::string& record) {
    std::istringstream line(read_text(record));
    std::string version, kind;
    if (!(line >> version >> kind) || version != "3.5.0")
        return std::nullopt;
    return kind;
}

struct WatchCase {
    const char* name;
    const char* body; // the new program's script after `report`
    bool restored;
    int status;         // the watch's exit status
    const char* report; // the outcome kept for the next update check
    const char* kind;   // how the failure is recorded
};

TEST_F(WatchedRelaunch, TheNewProgramProvesItselfOrThePreviousOneIsPutBack) {
    const WatchCase cases[] = {
        {"page, then ready", "report page\nreport ready\nsleep 0.3\nexit 0\n", false, 0, "installed 3.5.0 -\n", ""},
        {"ready, then its own status", "report ready\nexit 4\n", false, 4, "installed 3.5.0 -\n", ""},
        {"status 0 without a report (its launcher-in-use path)", "exit 0\n", false, 0, "installed 3.5.0 -\n", ""},
        {"a crash before its page", "kill -SEGV $$\n", true, 0, "rolled-back 3.5.0 SIGSEGV\n", "final"},
        {"a failure after its page", "report page\nexit 127\n", true, 0, "rolled-back 3.5.0 status-127\n", "final"},
        {"no page in time", "sleep 30\n", true, 0, "rolled-back 3.5.0 no-page\n", "final"},
        {"its page, then nothing in time", "report page\nsleep 30\n", true, 0, "rolled-back 3.5.0 deadline\n", "final"},
        {"its page, then ready just in time", "report page\nsleep 1.5\nreport ready\nexit 0\n", false, 0,
         "installed 3.5.0 -\n", ""},
        {"its page, then its end just in time", "report page\nsleep 1.5\nexit 0\n", false, 0, "installed 3.5.0 -\n",
         ""},
        {"killed from outside (out of memory)", "report page\nkill -KILL $$\n", true, 0, "rolled-back 3.5.0 SIGKILL\n",
         "transient"},
        {"ended from outside (a force quit)", "kill -TERM $$\n", true, 0, "rolled-back 3.5.0 SIGTERM\n", "transient"},
        {"an abort", "report page\nkill -ABRT $$\n", true, 0, "rolled-back 3.5.0 SIGABRT\n", "final"},
    };
    for (const WatchCase& test : cases) {
        new_program(test.body);
        std::filesystem::create_directories(work);
        if (!std::filesystem::exists(previous))
            write_script(previous, "echo \"previous ran in $PWD\" > '" + tree.path("previous-ran") + "'\nexit 0\n");
        std::filesystem::remove(tree.path("previous-ran"));
        std::filesystem::remove(record);
        std::filesystem::remove(report);

        auto status = wait_for(relaunch_in_child(1));
        ASSERT_TRUE(status) << test.name << ": the watch did not end";
        ASSERT_TRUE(WIFEXITED(*status)) << test.name;
        EXPECT_EQ(WEXITSTATUS(*status), test.status) << test.name;
        EXPECT_FALSE(std::filesystem::exists(work)) << test.name << ": the work directory stays";
        EXPECT_EQ(read_text(report), test.report) << test.name;
        if (test.restored) {
            EXPECT_NE(read_text(program).find("previous ran"), std::string::npos) << test.name;
            EXPECT_EQ(read_text(tree.path("previous-ran")), "previous ran in " + tree.root() + "\n") << test.name;
            EXPECT_EQ(recorded_kind(record), test.kind) << test.name << ": " << read_text(record);
        } else {
            EXPECT_NE(read_text(program).find("report()"), std::string::npos) << test.name;
            EXPECT_FALSE(std::filesystem::exists(tree.path("previous-ran"))) << test.name;
            EXPECT_FALSE(std::filesystem::exists(record)) << test.name;
        }
    }
}

// The player ends the loader while the new program starts: the signal goes
// on to it, and its end by that signal does not count against it.
TEST_F(WatchedRelaunch, ASignalToTheWatchGoesToTheNewProgram) {
    new_program("report page\nsleep 30\n");
    pid_t watch = relaunch_in_child(10);
    std::this_thread::sleep_for(500ms);
    kill(watch, SIGTERM);
    auto status = wait_for(watch);
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGTERM);
    EXPECT_NE(read_text(program).find("report()"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(record));
}

// A watch killed at any moment leaves a whole program at the player's path
// (the swap and the restore are each one rename) and the previous program in
// its work directory, which nobody holds any more.
TEST_F(WatchedRelaunch, AKilledWatchLeavesOneWholeProgram) {
    for (auto delay : {0ms, 100ms, 400ms, 1100ms}) {
        new_program("report page\nkill -SEGV $$\n");
        std::filesystem::create_directories(work);
        if (!std::filesystem::exists(previous))
            write_script(previous, "exit 0\n");
        pid_t watch = relaunch_in_child(1);
        std::this_thread::sleep_for(delay);
        kill(watch, SIGKILL);
        waitpid(watch, nullptr, 0);
        auto content = read_text(program);
        bool whole_new = content.find("report()") != std::string::npos;
        bool whole_previous = content.find("exit 0") != std::string::npos && !whole_new;
        EXPECT_TRUE(whole_new || whole_previous) << delay.count() << " ms: " << content;
        EXPECT_TRUE(std::filesystem::status(program).permissions() == std::filesystem::perms(0755));
        if (whole_new)
            EXPECT_TRUE(previous_kept()) << delay.count() << " ms: the previous program is gone";
        int held = ::open(work.c_str(), O_RDONLY | O_DIRECTORY);
        if (held >= 0) {
            EXPECT_EQ(flock(held, LOCK_EX | LOCK_NB), 0) << "the work directory is still held";
            ::close(held);
        }
    }
}

TEST(FailedVersionRecord, TheWatchWritesWhatTheCheckReads) {
    testing::TempTree tree;
    std::string record = tree.path("cache/deep/ardovane-failed-versions");
    // What a write killed before its rename left: taken over by the next one.
    tree.file("cache/deep/ardovane-failed-versions.new", "3.4.1\n3.4.0 half-writ");
    EXPECT_EQ(record_failed_version(record.c_str(), "3.4.2", 0, "its first run: a\nb", 1000), 0);
    EXPECT_EQ(read_text(record), "3.4.2 final 1000 its first run: a b\n");
    EXPECT_FALSE(std::filesystem::exists(record + ".new"));
    EXPECT_EQ(record_failed_version(record.c_str(), "3.4.2", 1, "again", 2000), 0);
    EXPECT_EQ(read_text(record), "3.4.2 final 1000 its first run: a b\n") << "a final failure stays as it is";
    // A long cause is cut between two characters, and 16 versions are kept.
    std::string long_cause = "x";
    for (int index = 0; index < 200; ++index)
        long_cause += "\u00e9";
    for (int patch = 3; patch < 21; ++patch)
        EXPECT_EQ(record_failed_version(record.c_str(), ("3.4." + std::to_string(patch)).c_str(), 1, long_cause.c_str(),
                                        patch),
                  0);
    std::string expected;
    for (int patch = 5; patch < 21; ++patch)
        expected += "3.4." + std::to_string(patch) + " transient " + std::to_string(patch) + " " +
                    long_cause.substr(0, failed_record_cause_limit - 1) + "\n";
    EXPECT_EQ(read_text(record), expected);
    // Its second failure makes a transient one final (and the newest line).
    EXPECT_EQ(record_failed_version(record.c_str(), "3.4.1", 1, "", 30), 0);
    EXPECT_EQ(record_failed_version(record.c_str(), "3.4.20", 1, "again", 31), 0);
    auto text = read_text(record);
    EXPECT_NE(text.find("3.4.1 transient 30 -\n3.4.20 final 31 again\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("3.4.20 transient"), std::string::npos) << text;
}

} // namespace
} // namespace ardovane::host
