/*
 * Forks a helper program that replaces an installed file, kills it with SIGKILL, and checks that
 * the program path still holds the complete old or the complete new file. The fixture builds a
 * package with the new program and puts the old one back before each run. One test reads the
 * helper's step names from a pipe and kills it at a chosen step. The other times a full run, then
 * kills 40 further runs after random delays.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "install/linux_install.hpp"
#include "install/work_directory.hpp"
#include "updater/fixtures.hpp"

namespace ardovane::updater {
namespace {

using testing::make_package;
using testing::random_bytes;
using testing::read_file;
using testing::TempDirectory;
using testing::write_file;

// The helper program running the swap; its stdout names each step as it
// begins.
class Helper {
public:
    Helper(const std::filesystem::path& package, const std::filesystem::path& program, unsigned pause_microseconds) {
        int pipe_ends[2];
        if (pipe(pipe_ends) != 0)
            throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ == 0) {
            // The child's stdout becomes the pipe; dup2's copy stays open across execl, so both
            // original descriptors can be closed.
            dup2(pipe_ends[1], STDOUT_FILENO);
            close(pipe_ends[0]);
            close(pipe_ends[1]);
            execl(UPDATER_INSTALL_HELPER, UPDATER_INSTALL_HELPER, package.c_str(), program.c_str(),
                  std::to_string(pause_microseconds).c_str(), static_cast<char*>(nullptr));
            // Reached only if execl fails. _exit skips the exit handlers and stdio buffers
            // inherited from the test process, and the parent sees end of output or status 127.
            _exit(127);
        }
        // While the parent held a write end, fgets could never report end of file and wait_for
        // would block after the helper died.
        close(pipe_ends[1]);
        output_ = fdopen(pipe_ends[0], "r");
    }
    ~Helper() {
        kill();
        if (output_)
            fclose(output_);
    }

    // Reads step lines until `step` (true) or the end of the output (false).
    bool wait_for(std::string_view step) {
        char line[256];
        while (std::fgets(line, sizeof line, output_)) {
            std::string_view text(line);
            // fgets keeps the newline, which would defeat the exact comparison below.
            if (text.ends_with('\n'))
                text.remove_suffix(1);
            if (text == step)
                return true;
        }
        return false;
    }

    // SIGKILL, and the exit status when it had already ended.
    void kill() {
        // After the child is reaped pid_ is -1, and signalling -1 would reach every process the
        // user may signal. The guard also lets the destructor run after kill() or wait().
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        // Reaping means the helper is truly gone before the caller looks at the program path.
        waitpid(pid_, &status_, 0);
        pid_ = -1;
    }

    int wait() {
        waitpid(pid_, &status_, 0);
        pid_ = -1;
        return status_;
    }

private:
    pid_t pid_ = -1;
    FILE* output_ = nullptr;
    int status_ = 0;
};

class KilledInstall : public ::testing::Test {
protected:
    KilledInstall() {
        // Set before any helper is forked, so each one inherits it and reset() can clear what it
        // leaves there.
        setenv("TMPDIR", temporary.c_str(), 1);
        std::filesystem::create_directories(temporary);
        std::filesystem::create_directories(program.parent_path());
        make_package(directory.path(), {{"notes.txt", "notes", 0644}, {"Ardovane.AppImage", new_program, 0755}});
        reset();
    }
    ~KilledInstall() override { unsetenv("TMPDIR"); }

    // The old program back in place and the work directories of killed runs
    // gone.
    void reset() {
        std::filesystem::remove(program);
        write_file(program, old_program, 0700);
        std::filesystem::remove_all(temporary);
        std::filesystem::create_directories(temporary);
    }

    // "old" or "new" when the program path holds that file whole.
    std::string program_state() const {
        std::string content = read_file(program);
        if (content == old_program)
            return "old";
        if (content == new_program)
            return "new";
        return "torn (" + std::to_string(content.size()) + " bytes)";
    }

    // Must stay first: members are initialised in declaration order and the paths below are built
    // from it.
    TempDirectory directory;
    std::filesystem::path temporary = directory / "tmp";
    std::filesystem::path program = directory / "bin" / "Ardovane.AppImage";
    std::filesystem::path package = directory / "package.tar.gz";
    std::string old_program = testing::elf_program(std::nullopt, random_bytes(6 << 20, 1));
    std::string new_program = testing::elf_program(std::nullopt, random_bytes(6 << 20, 2));
};

TEST_F(KilledInstall, AtEachStepTheProgramPathHoldsOneWholeFile) {
    const std::pair<const char*, const char*> steps[] = {
        {"start", "old"},  {"work-directory", "old"}, {"backup", "old"},
        {"unpack", "old"}, {"written", "old"},        {"replaced", "new"},
    };
    for (const auto& [step, expected] : steps) {
        reset();
        // A pause of 300000 microseconds, 0.3 s, leaves time to kill the helper before it moves
        // past the step just read.
        Helper helper(package, program, 300000);
        ASSERT_TRUE(helper.wait_for(step)) << step;
        helper.kill();
        EXPECT_EQ(program_state(), expected) << "killed at " << step;
    }
}

TEST_F(KilledInstall, AtRandomMomentsTheProgramPathHoldsOneWholeFile) {
    // How long one undisturbed run takes on this machine.
    reset();
    auto started = std::chrono::steady_clock::now();
    {
        Helper helper(package, program, 0);
        int status = helper.wait();
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto run_time = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    ASSERT_EQ(program_state(), "new");

    std::mt19937 generator(std::random_device{}());
    // Delays reach 1.2 times the measured run, so a 500000 us run gives 0 to 600000 and some kills
    // can land after the swap. Multiplying first matters, since 12 / 10 alone is 1.
    std::uniform_int_distribution<long> delay(0, run_time.count() * 12 / 10);
    int old_count = 0;
    int new_count = 0;
    for (int round = 0; round < 40; ++round) {
        reset();
        Helper helper(package, program, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(delay(generator)));
        helper.kill();
        std::string state = program_state();
        // Either outcome is fine at a random moment; a torn file ends the test and shows its size.
        ASSERT_TRUE(state == "old" || state == "new") << "round " << round << ": " << state;
        (state == "old" ? old_count : new_count)++;
    }
    std::printf("one run took %lld us; killed 40 times: %d left the old file, %d the new one\n",
                static_cast<long long>(run_time.count()), old_count, new_count);
}

} // namespace
} // namespace ardovane::updater
