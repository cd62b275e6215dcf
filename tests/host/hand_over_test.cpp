// The hand-over to the waiter: when the shell may hand over, what the waiter
// is started with, and the waiter itself in a process of its own.

#include "host/hand_over.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "host/waiter_image.hpp"

namespace ardovane::host {
namespace {

using Running = std::map<std::string, std::size_t, std::less<>>;

TEST(HandOverTest, OnlyTheLauncherAndTheRequestItselfMayBeRunning) {
    const Running alone{{"executelauncher", 1}, {"process.exit_after_launcher", 1}};
    struct Case {
        const char* what;
        std::optional<pid_t> launcher;
        Running running;
        std::size_t pool_tasks;
        std::optional<std::string> refusal;
    } cases[] = {
        {"the launcher and the request alone", 4242, alone, 2, std::nullopt},
        {"no launcher (ended, or never started)", std::nullopt, alone, 2, "no launcher is running"},
        {"another call in flight",
         4242,
         {{"executelauncher", 1}, {"process.exit_after_launcher", 1}, {"fs.remove_file", 1}},
         3,
         "other requests are running"},
        {"a second launcher start",
         4242,
         {{"executelauncher", 2}, {"process.exit_after_launcher", 1}},
         3,
         "other requests are running"},
        {"the request twice",
         4242,
         {{"executelauncher", 1}, {"process.exit_after_launcher", 2}},
         3,
         "other requests are running"},
        {"a task of the pool that is no call (an update install)", 4242, alone, 3, "other requests are running"},
        {"executelauncher not among the calls",
         4242,
         {{"process.exit_after_launcher", 1}},
         2,
         "other requests are running"},
    };
    for (const auto& test : cases)
        EXPECT_EQ(hand_over_refusal(test.launcher, test.running, test.pool_tasks), test.refusal) << test.what;
}

TEST(HandOverTest, TheWaiterGetsTheCommandLineAndItsVariables) {
    os::SignalState signals{.ignored = 0x1, .blocked = 0x800};
    auto start = waiter_start(std::string_view("/opt/loader\0--flag\0\0last\0", 25), "ardovane-loade", 4242, signals,
                              {"HOME=/home/anna", "ARDOVANE_WAITER_PID=1"});
    EXPECT_EQ(start.arguments, (std::vector<std::string>{"/opt/loader", "--flag", "", "last"}));
    EXPECT_EQ(start.environment,
              (std::vector<std::string>{"HOME=/home/anna", "ARDOVANE_WAITER_PID=4242",
                                        "ARDOVANE_WAITER_NAME=ardovane-loade", "ARDOVANE_WAITER_SIGNALS=1 800"}));
    // The launcher lock goes by its descriptor.
    EXPECT_EQ(waiter_start("", "test", 1, {}, {}, 7).environment.back(), "ARDOVANE_WAITER_LAUNCHER_LOCK=7");
    // No command line readable: the name stands for it.
    EXPECT_EQ(waiter_start("", "ardovane-loade", 1, {}, {}).arguments, std::vector<std::string>{"ardovane-loade"});
}

TEST(HandOverTest, AnExecThatFailsReturnsItsReasonAndTheProcessGoesOn) {
    const unsigned char no_program[] = "not a program\n";
    auto failure = exec_from_memory(no_program, waiter_start("", "test", 1, {}, {}));
    EXPECT_EQ(failure, "cannot execute the waiter: Exec format error (os error 8)");
}

std::string status_line(pid_t pid, const std::string& key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(key + ":"))
            return line.substr(line.find_first_not_of(" \t", key.size() + 1));
    return "";
}

std::string proc_text(pid_t pid, const char* name) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<std::string> descriptors(pid_t pid) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

bool eventually(const std::function<bool()>& condition) {
    for (int attempt = 0; attempt < 500; ++attempt) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Whether this process can take the flock of `path` now (and gives it up).
bool may_lock(const std::string& path) {
    int file = open(path.c_str(), O_RDWR | O_CLOEXEC);
    bool locked = file >= 0 && flock(file, LOCK_EX | LOCK_NB) == 0;
    if (file >= 0)
        close(file);
    return locked;
}

// A stand-in for the loader execs the waiter: it has a launcher that ends
// with status 3 when the test says so, a helper process that ends at once
// (as the engine's do once the old image is gone), SIGPIPE ignored, SIGUSR1
// blocked, a descriptor left open, as the loader may have, and the launcher
// lock on descriptor 7, which the waiter keeps until the launcher has ended.
TEST(WaiterTest, WaitsForTheLauncherAloneAndExitsZeroAsTheLoaderStarted) {
    int gate[2];
    ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
    std::string lock_file =
        (std::filesystem::temp_directory_path() / ("ardovane-waiter-lock-" + std::to_string(getpid()))).string();
    std::ofstream(lock_file).put('\n');
    std::fflush(nullptr);
    pid_t loader = fork();
    ASSERT_GE(loader, 0);
    if (loader == 0) {
        pid_t launcher = fork();
        if (launcher == 0) {
            close(gate[1]);
            char byte;
            _exit(read(gate[0], &byte, 1) == 1 ? 3 : 4);
        }
        if (fork() == 0)
            _exit(0);
        signal(SIGPIPE, SIG_IGN);
        sigset_t mask;
        sigemptyset(&mask);
        sigaddset(&mask, SIGUSR1);
        sigprocmask(SIG_BLOCK, &mask, nullptr);
        dup2(open("/dev/null", O_RDONLY), 9);
        // The lock on descriptor 7, inheritable; open may give 7 itself when
        // the descriptors below it are taken.
        int lock = open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
        if (lock < 0 || flock(lock, LOCK_EX) != 0)
            _exit(98);
        if (lock == 7 ? fcntl(7, F_SETFD, 0) != 0 : dup2(lock, 7) != 7 || close(lock) != 0)
            _exit(98);
        // As at the loader's start: SIGHUP ignored (nohup), SIGUSR2 blocked.
        os::SignalState start{.ignored = 1ULL << (SIGHUP - 1), .blocked = 1ULL << (SIGUSR2 - 1)};
        exec_from_memory(waiter_image(), waiter_start(std::string_view("loader\0--x\0", 11), "test-loader", launcher,
                                                      start, {"KEPT=1"}, 7));
        _exit(99);
    }
    close(gate[0]);

    // Once the helper has been waited for and only the launcher is left, the
    // waiter is in its wait, all set.
    ASSERT_TRUE(eventually([&] {
        if (proc_text(loader, "comm") != "test-loader\n")
            return false;
        auto children = proc_text(loader, ("task/" + std::to_string(loader) + "/children").c_str());
        return !children.empty() && children.find(' ') == children.size() - 1;
    }));
    EXPECT_EQ(proc_text(loader, "cmdline"), std::string("loader\0--x\0", 11));
    EXPECT_NE(proc_text(loader, "environ").find("KEPT=1"), std::string::npos);
    EXPECT_EQ(status_line(loader, "SigIgn"), "0000000000000001");
    EXPECT_EQ(status_line(loader, "SigBlk"), "0000000000000800");
    EXPECT_EQ(descriptors(loader), (std::vector<std::string>{"0", "1", "2", "7"}));
    EXPECT_FALSE(may_lock(lock_file)) << "the waiter holds the launcher lock";
    // ... and starts nothing that would keep it.
    auto flags = proc_text(loader, "fdinfo/7");
    auto at = flags.find("flags:");
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(std::stoul(flags.substr(at + 6), nullptr, 8) & O_CLOEXEC, 0U) << flags;
    int status = 0;
    EXPECT_EQ(waitpid(loader, &status, WNOHANG), 0) << "the waiter ended before the launcher";

    ASSERT_EQ(write(gate[1], "x", 1), 1);
    close(gate[1]);
    ASSERT_EQ(waitpid(loader, &status, 0), loader);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(may_lock(lock_file)) << "the lock ends with the waiter";
    std::filesystem::remove(lock_file);
}

} // namespace
} // namespace ardovane::host
