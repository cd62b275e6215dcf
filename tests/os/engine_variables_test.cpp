#include "os/engine_variables.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "os/start_state.hpp"

namespace ardovane::os {
namespace {

constexpr const char* name = "ARDOVANE_TEST_ENGINE_OPTION";

std::optional<std::string> variable() {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// What a process started through the process environment (as the engine
// starts its own) finds: the value, or "unset".
std::string seen_by_engine_process() {
    std::string command = std::string("sh -c 'printf %s \"${") + name + "-unset}\"'";
    FILE* pipe = popen(command.c_str(), "r");
    std::array<char, 64> buffer{};
    std::string text;
    while (auto read = std::fread(buffer.data(), 1, buffer.size(), pipe))
        text.append(buffer.data(), read);
    pclose(pipe);
    return text;
}

// What a child of the loader (the launcher) finds.
std::string seen_by_child() {
    char path[] = "/tmp/ardovane-engine-variables-XXXXXX";
    int fd = mkstemp(path);
    close(fd);
    auto pid = spawn_child("/bin/sh", {"-c", std::string("printf %s \"${") + name + "-unset}\" > \"$0\"", path});
    EXPECT_TRUE(pid.has_value());
    int status = 0;
    if (pid)
        waitpid(*pid, &status, 0);
    std::ifstream file(path);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    unlink(path);
    return text;
}

// The engine's processes see the variables for the whole run; the launcher
// sees the environment as the player started the loader, whether the player
// had the variable, had it empty, or not at all.
TEST(EngineVariables, TheEngineSeesThemChildrenSeeThePlayersEnvironment) {
    struct Case {
        std::optional<std::string> players;
        std::string engine_sees;
        bool added;
    };
    const Case cases[] = {
        {std::nullopt, "0", true},
        {"1", "1", false},
        {"", "", false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.players.value_or("(unset)"));
        if (test.players)
            setenv(name, test.players->c_str(), 1);
        else
            unsetenv(name);
        const EngineVariable variables[] = {{name, "0"}};
        auto added = set_engine_variables(variables);
        EXPECT_EQ(added.size(), test.added ? 1u : 0u);
        EXPECT_EQ(seen_by_engine_process(), test.engine_sees);
        EXPECT_EQ(variable(), test.engine_sees);
    }
    unsetenv(name);
}

TEST(EngineVariables, ChildrenGetTheStartEnvironment) {
    unsetenv(name);
    capture_start_state();
    const EngineVariable variables[] = {{name, "0"}};
    set_engine_variables(variables);
    EXPECT_EQ(seen_by_engine_process(), "0");
    EXPECT_EQ(seen_by_child(), "unset");
    unsetenv(name);
}

} // namespace
} // namespace ardovane::os
