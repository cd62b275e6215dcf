// The OS error text, run_and_wait, archfinder, java_check and getfilesize.

#include "commands/local.hpp"
#include "scratch.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/utsname.h>
#include <unistd.h>

namespace ardovane::commands {
namespace {

using testing::read_file;
using testing::ScratchTest;
using testing::write_file;
using testing::write_script;

// The opening of the error text of a failed start, shared by the run_and_wait and java_check
// cases.
const std::string start_failure = "Ошибка при запуске: ";

TEST(OsErrorText, MessageThenNumber) {
    // The message part is taken from strerror at run time, so the test doesn't depend on the
    // wording of the C library. The numbers are written out because they are fixed on Linux:
    // ENOENT is 2 and EACCES is 13.
    EXPECT_EQ(os_error_text(ENOENT), std::string(std::strerror(ENOENT)) + " (os error 2)");
    EXPECT_EQ(os_error_text(EACCES), std::string(std::strerror(EACCES)) + " (os error 13)");
    // An unknown number still carries its number.
    EXPECT_TRUE(os_error_text(4242).ends_with(" (os error 4242)"));
}

TEST(Archfinder, AnswersTheKernelMachineNameUnmapped) {
    utsname names{};
    ASSERT_EQ(uname(&names), 0);
    // Compared with what uname reports at this moment, so the test holds on other machines too.
    // The literal below pins the spelling on x86-64, where a mapping to a name such as amd64 would
    // fail.
    EXPECT_EQ(archfinder(), names.machine);
#if defined(__x86_64__)
    EXPECT_EQ(archfinder(), "x86_64");
#endif
}

using RunAndWaitTest = ScratchTest;

// With sh -c, the first argument after the script becomes $0, so the record path is not counted in
// $#. That leaves four arguments, and the expected file starts with 4.
TEST_F(RunAndWaitTest, ArgumentsArriveAsSeparateEntriesWithoutAShell) {
    auto record = scratch / "arguments";
    // Each argument on its own line, preceded by their count; a shell in
    // between would split "a b" and expand "$HOME".
    auto result = run_and_wait(
        "sh", {"-c", "printf '%s\\n' \"$#\" \"$@\" > \"$0\"", record.string(), "a b", "", "$HOME", "ёж;|&"});
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, 0);
    // The empty argument shows as an empty line between "a b" and $HOME. Had it been dropped, the
    // count would be 3 and that line would be gone.
    EXPECT_EQ(read_file(record), "4\na b\n\n$HOME\nёж;|&\n");
}

TEST_F(RunAndWaitTest, ExitStatusIsAValueNonZeroIncluded) {
    // An exit status has eight bits, so 0 and 255 are the ends of the range, and 255 must not come
    // back as -1.
    for (int status : {0, 1, 42, 255}) {
        auto result = run_and_wait("/bin/sh", {"-c", "exit " + std::to_string(status)});
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(*result, status);
    }
}

TEST_F(RunAndWaitTest, ChildInheritsTheWorkingDirectory) {
    auto record = scratch / "directory";
    // The record path arrives as $0 and is absolute, so the redirection works whatever directory
    // the child runs in.
    auto result = run_and_wait("sh", {"-c", "pwd > \"$0\"", record.string()});
    ASSERT_TRUE(result.has_value()) << result.error();
    char directory[4096];
    ASSERT_NE(getcwd(directory, sizeof directory), nullptr);
    EXPECT_EQ(read_file(record), std::string(directory) + "\n");
}

TEST_F(RunAndWaitTest, BareNamesAreLookedUpInPathOnly) {
    // A program in the working directory is not found by its bare name,
    // but is by a path with a slash.
    write_script(scratch / "only-here", "exit 7");
    // The working directory belongs to the whole process. Both calls are made first and the old
    // directory is put back before the assertions, because a failed ASSERT returns at once and
    // would leave later tests in a scratch directory that gets removed.
    auto previous = std::filesystem::current_path();
    std::filesystem::current_path(scratch);
    auto bare = run_and_wait("only-here", {});
    auto relative = run_and_wait("./only-here", {});
    std::filesystem::current_path(previous);
    ASSERT_FALSE(bare.has_value());
    EXPECT_EQ(bare.error(), start_failure + os_error_text(ENOENT));
    ASSERT_TRUE(relative.has_value()) << relative.error();
    EXPECT_EQ(*relative, 7);
}

// $$ is the shell's own process number, so the shell itself is ended by the signal and has no exit
// status to report. Such an end is therefore an error, unlike a non-zero exit.
TEST_F(RunAndWaitTest, ChildEndedBySignalGivesATextNamingTheSignal) {
    auto result = run_and_wait("/bin/sh", {"-c", "kill -9 $$"});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Ошибка при ожидании конца: процесс завершён сигналом 9 (SIGKILL)");

    result = run_and_wait("/bin/sh", {"-c", "kill -TERM $$"});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Ошибка при ожидании конца: процесс завершён сигналом 15 (SIGTERM)");
}

TEST_F(RunAndWaitTest, ChildGetsTheDefaultActionForSigpipeBack) {
    // An ignored signal stays ignored across exec, so without a reset in the child this setting
    // would reach the started program. The previous handler is restored before the first assertion
    // that could return early.
    auto previous = std::signal(SIGPIPE, SIG_IGN);
    auto record = scratch / "ignored";
    // grep reads its own status, not that of sh, but it inherits the ignored signals from sh, so
    // the mask shows what the shell was started with.
    auto result = run_and_wait("sh", {"-c", "grep SigIgn /proc/self/status > \"$0\"", record.string()});
    std::signal(SIGPIPE, previous);
    ASSERT_TRUE(result.has_value()) << result.error();
    auto line = read_file(record);
    ASSERT_TRUE(line.starts_with("SigIgn:")) << line;
    // The 7 skips "SigIgn:", and stoull skips the tab before the hexadecimal mask. Signal n sits
    // at bit n - 1, so SIGPIPE, number 13, is bit 12, or 0x1000.
    auto ignored = std::stoull(line.substr(7), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << line;
}

using JavaCheckTest = ScratchTest;

// The stand-in "java" answers 0 only when called with exactly "-version".
TEST_F(JavaCheckTest, Table) {
    struct Case {
        std::string description;
        std::string file; // relative to scratch; created unless empty body
        std::string body; // script body, empty: no file
        std::filesystem::perms mode;
        // Holds either the status or the error text. Both sides go through shown before the
        // comparison, so a mismatch prints as a readable line.
        std::expected<int, std::string> expected;
    };
    const std::filesystem::perms executable = std::filesystem::perms(0755);
    const std::vector<Case> cases = {
        {"prints and exits 1", "bin/java", "echo 'openjdk version \"17\"' >&2; exit 1", executable, 1},
        {"checks its argument", "bin/java-args", "[ \"$#\" = 1 ] && [ \"$1\" = -version ] && exit 0; exit 9",
         executable, 0},
        {"space and Cyrillic letters", "Папка с пробелом/Ява java", "[ \"$1\" = -version ] && exit 0; exit 9",
         executable, 0},
        {"missing file", "bin/absent", "", executable, std::unexpected(start_failure + os_error_text(ENOENT))},
        {"no execute permission", "bin/plain", "exit 0", std::filesystem::perms(0644),
         std::unexpected(start_failure + os_error_text(EACCES))},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.description);
        auto program = scratch / test.file;
        // A case with an empty body writes nothing, so its path is missing and the start fails
        // with ENOENT.
        if (!test.body.empty())
            write_script(program, test.body, test.mode);
        // In the case that exits 1, the script also writes to standard error. The output must not
        // turn the status into an error.
        EXPECT_EQ(testing::shown(java_check(program.string())), testing::shown(test.expected));
    }
}

// A java that hangs (here: ignoring SIGTERM) is killed at the limit, and the
// command answers; one that ends within it answers its status as always.
TEST_F(JavaCheckTest, TimeLimit) {
    struct Case {
        std::string description;
        std::string body;
        std::chrono::milliseconds limit;
        std::expected<int, std::string> expected;
    };
    // The first script ignores SIGTERM, so a polite request would not end it, and its limit of 300
    // ms reappears in the error text. The second needs about 200 ms against a limit of 30000 ms,
    // which leaves room for a slow machine.
    const std::vector<Case> cases = {
        {"hangs", "trap '' TERM; while :; do sleep 1; done", std::chrono::milliseconds(300),
         std::unexpected(std::string("Ошибка при ожидании конца: процесс не завершился за 300 мс и остановлен"))},
        {"slow but within the limit", "sleep 0.2; exit 3", std::chrono::milliseconds(30000), 3},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.description);
        auto pid_file = scratch / "pid";
        auto program = scratch / "bin" / "java";
        // The script records its process number before the case's body runs, so the number is on
        // disk even when the body hangs and is killed.
        write_script(program, "echo $$ > '" + pid_file.string() + "'\n" + test.body);
        EXPECT_EQ(testing::shown(java_check(program.string(), test.limit)), testing::shown(test.expected));
        // Signal 0 delivers nothing and just tests whether the process exists. A killed child that
        // nobody has waited for still exists as a zombie, so this checks that java_check reaped
        // the child as well as ended it.
        auto pid = static_cast<pid_t>(std::stol(testing::read_file(pid_file)));
        EXPECT_NE(kill(pid, 0), 0) << "the child is still there";
    }
}

TEST_F(JavaCheckTest, TheMachinesJavaAnswersZero) {
    if (!testing::have_program("java"))
        GTEST_SKIP() << "no java on this machine";
    auto result = java_check("java");
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, 0);
}

using GetFileSizeTest = ScratchTest;

TEST_F(GetFileSizeTest, Table) {
    write_file(scratch / "empty", "");
    write_file(scratch / "data", std::string(12345, 'x'));
    write_file(scratch / "Лаунчер с пробелом.jar", std::string(77, 'y'));
    // A link must give the size of its target, 12345, and not the length of the path stored in it.
    // In the same way the dangling link below fails with ENOENT, although the link itself exists.
    std::filesystem::create_symlink(scratch / "data", scratch / "link");
    std::filesystem::create_directory(scratch / "directory");
    std::filesystem::create_symlink(scratch / "nowhere", scratch / "dangling");
    // The size of a directory depends on the file system, so the expected value is read with stat
    // and not written as a number.
    struct stat directory_metadata {};
    ASSERT_EQ(stat((scratch / "directory").c_str(), &directory_metadata), 0);

    struct Case {
        std::string name;
        std::expected<std::uint64_t, std::string> expected;
    };
    // In the last case "data" is a regular file used as if it were a directory, which the system
    // reports as ENOTDIR and not as ENOENT.
    const std::vector<Case> cases = {
        {"empty", 0u},
        {"data", 12345u},
        {"Лаунчер с пробелом.jar", 77u},
        {"link", 12345u},
        {"directory", static_cast<std::uint64_t>(directory_metadata.st_size)},
        {"missing", std::unexpected(os_error_text(ENOENT))},
        {"dangling", std::unexpected(os_error_text(ENOENT))},
        {"data/below-a-file", std::unexpected(os_error_text(ENOTDIR))},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(testing::shown(getfilesize((scratch / test.name).string())), testing::shown(test.expected));
    }
}

} // namespace
} // namespace ardovane::commands
