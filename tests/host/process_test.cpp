/*
 * Checks how the host's process commands end or relaunch the program. A successful exit or
 * relaunch ends the process that calls it, so those calls run in a forked child, and the parent
 * judges them by the child's status and the files it leaves. The fixture sends commands through
 * the service table, so register_with must come before call. The last test checks the choice of
 * program on its own, without a fork.
 */
#include "host/process.hpp"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "bridge/channel_names.hpp"
#include "bridge/event_channel.hpp"
#include "bridge/handler.hpp"
#include "bridge/json.hpp"
#include "bridge/outbox.hpp"
#include "host/services.hpp"
#include "host/temp_tree.hpp"

namespace ardovane::host {
namespace {

using testing::TempTree;

// Runs `body` in a forked child and gives its exit status (-1 when it did
// not exit normally, 99 when `body` returned).
int child_exit_status(const std::function<void()>& body) {
    // Pending stdio text would be copied into the child by the fork and written twice once the
    // child flushes on exit.
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        body();
        // _exit runs no atexit handlers, so a body that returns does not run the test program's
        // cleanup in the child.
        _exit(99);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ProcessServices : public ::testing::Test {
protected:
    ProcessServices() : events(outbox, ChannelNames{"d", "r"}, "ArdovaneLoader") {}

    void register_with(HostContext context) {
        register_host_services(table, std::make_shared<const HostContext>(std::move(context)));
    }

    // Drops the handler's answer: if the command returns instead of ending the child,
    // child_exit_status reports 99.
    void call(const std::string& cmd, Json arguments = Json::object()) {
        arguments["__module"] = "process";
        arguments["cmd"] = cmd;
        CallContext context{events, outbox};
        (void)(*table.find("process", cmd))(arguments, context);
    }

    TempTree tree;
    // Stays above events, whose constructor takes the outbox; members are built in declaration
    // order.
    Outbox outbox;
    EventChannel events;
    ServiceTable table;
};

TEST_F(ProcessServices, ExitEndsTheProcessWithTheStatusAfterFlushingOutput) {
    register_with({});
    auto output = tree.path("stdout.txt");
    EXPECT_EQ(child_exit_status([&] {
                  int file = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                  dup2(file, STDOUT_FILENO);
                  // With neither a newline nor fflush, the text stays in the stdio buffer and
                  // reaches the file only if exit flushes it.
                  std::printf("buffered line");
                  call("exit", {{"code", 3}});
              }),
              3);
    EXPECT_EQ(testing::read_text(output), "buffered line");
    EXPECT_EQ(child_exit_status([&] { call("exit"); }), 0);
    EXPECT_EQ(child_exit_status([&] { call("exit", {{"code", nullptr}}); }), 0);
}

// The relaunched program is a small script that records its argument count,
// an inherited variable and its working directory.
TEST_F(ProcessServices, RelaunchStartsTheAppImageWithoutArgumentsAndEndsWithZero) {
    auto record = tree.path("relaunched.txt");
    // The script writes to a ".part" name and renames it, so the wait below cannot find a
    // half-written record.
    auto program =
        tree.file("Ardovane.AppImage", "#!/bin/sh\n"
                                       "echo \"$# $ARDOVANE_TEST_MARK $(pwd)\" > \"$ARDOVANE_TEST_RECORD.part\"\n"
                                       "mv \"$ARDOVANE_TEST_RECORD.part\" \"$ARDOVANE_TEST_RECORD\"\n");
    chmod(program.c_str(), 0755);
    HostContext context;
    context.appimage = program;
    // Nothing exists at this path, so choosing it over the AppImage would leave no record.
    context.executable_path = "/nonexistent/executable";
    register_with(std::move(context));
    auto work = tree.directory("work");

    EXPECT_EQ(child_exit_status([&] {
                  setenv("ARDOVANE_TEST_MARK", "inherited", 1);
                  setenv("ARDOVANE_TEST_RECORD", record.c_str(), 1);
                  if (chdir(work.c_str()) != 0)
                      _exit(98);
                  call("relaunch");
              }),
              0);

    // The new instance is not waited for; give the script time to run.
    for (int round = 0; round < 1000 && !std::filesystem::exists(record); ++round)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(testing::read_text(record), "0 inherited " + work + "\n");
}

TEST_F(ProcessServices, RelaunchEndsWithZeroEvenWhenTheStartFails) {
    HostContext context;
    // Nothing is created at this path, so the start has no file to run.
    context.appimage = tree.path("missing.AppImage");
    register_with(std::move(context));
    EXPECT_EQ(child_exit_status([&] { call("relaunch"); }), 0);
}

TEST(RelaunchProgram, AppImageFirstThenTheRunningExecutable) {
    EXPECT_EQ(relaunch_program("/a/Loader.AppImage", "/usr/bin/loader"), "/a/Loader.AppImage");
    EXPECT_EQ(relaunch_program(std::nullopt, "/usr/bin/loader"), "/usr/bin/loader");
    // An empty AppImage path counts as none.
    EXPECT_EQ(relaunch_program("", "/usr/bin/loader"), "/usr/bin/loader");
    EXPECT_EQ(relaunch_program(std::nullopt, ""), std::nullopt);
}

} // namespace
} // namespace ardovane::host
