// Launchers that behave badly: executelauncher answers when the launcher
// process ends, whatever it does with signals, children or its output. The
// "java" here is a shell script that ignores "-jar <path>".
#include "commands/local.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class LauncherFaults : public ::testing::Test {
protected:
    fs::path directory;
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "ardovane-launcher-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        directory = pattern;
    }
    void TearDown() override { fs::remove_all(directory); }

    std::string java(const std::string& body) {
        auto path = directory / "java";
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
        return path.string();
    }
};

TEST_F(LauncherFaults, IgnoringSignalsStillAnswersWithItsStatus) {
    auto launcher = java("trap '' HUP INT QUIT TERM PIPE USR1\nkill -TERM $$\nkill -INT $$\nexit 7");
    EXPECT_EQ(ardovane::commands::executelauncher("launcher.jar", launcher), 7);
}

// The launcher starts a child that lives on with the standard streams and
// exits at once: the answer comes when the launcher ends, not the child.
TEST_F(LauncherFaults, ForkingAndExitingAnswersWhenTheLauncherEnds) {
    auto child_file = directory / "child";
    auto launcher = java("sleep 30 &\necho $! > '" + child_file.string() + "'\nexit 3");
    EXPECT_EQ(ardovane::commands::executelauncher("launcher.jar", launcher), 3);
    pid_t child = std::stoi(std::string(std::istreambuf_iterator<char>(std::ifstream(child_file).rdbuf()), {}));
    EXPECT_EQ(kill(child, 0), 0) << "the answer waited for the launcher's child";
    kill(child, SIGKILL);
}

// Megabytes on standard output (inherited, here a pipe the test drains):
// nothing of it passes through the loader, and the answer still comes.
TEST_F(LauncherFaults, MegabytesOnStandardOutputStillAnswer) {
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    int saved_stdout = dup(STDOUT_FILENO);
    std::size_t drained = 0;
    std::thread reader([&] {
        char buffer[65536];
        ssize_t count;
        while ((count = read(pipe_ends[0], buffer, sizeof buffer)) > 0)
            drained += static_cast<std::size_t>(count);
    });
    std::fflush(stdout);
    dup2(pipe_ends[1], STDOUT_FILENO);
    close(pipe_ends[1]);

    auto launcher = java("head -c 8000000 /dev/zero\nexit 0");
    auto answer = ardovane::commands::executelauncher("launcher.jar", launcher);

    dup2(saved_stdout, STDOUT_FILENO); // closes the last write end: the reader ends
    close(saved_stdout);
    reader.join();
    close(pipe_ends[0]);
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(drained, 8000000u);
}

TEST_F(LauncherFaults, KilledLauncherAnswersWithTheSignalText) {
    auto launcher = java("kill -KILL $$");
    EXPECT_EQ(ardovane::commands::executelauncher("launcher.jar", launcher),
              std::unexpected(std::string("Ошибка при ожидании конца: процесс завершён сигналом 9 (SIGKILL)")));
}

} // namespace
