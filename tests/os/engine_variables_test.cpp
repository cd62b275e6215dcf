#include "os/engine_variables.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace ardovane::os {
namespace {

constexpr const char* name = "ARDOVANE_TEST_ENGINE_OPTION";

std::optional<std::string> variable() {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// What a child started now finds in its environment: the value, or "unset".
std::string seen_by_child() {
    std::string command = std::string("sh -c 'printf %s \"${") + name + "-unset}\"'";
    FILE* pipe = popen(command.c_str(), "r");
    std::array<char, 64> buffer{};
    std::string text;
    while (auto read = std::fread(buffer.data(), 1, buffer.size(), pipe))
        text.append(buffer.data(), read);
    pclose(pipe);
    return text;
}

// The engine's processes start while the variables live and see them; what
// starts after remove() (the launcher) sees the environment as the player
// left it, whether the player had the variable, had it empty, or not at all.
TEST(EngineVariables, ChildrenStartedMeanwhileSeeThemLaterOnesSeeThePlayersEnvironment) {
    struct Case {
        std::optional<std::string> players;
        std::string while_alive;
        std::string afterwards;
    };
    const Case cases[] = {
        {std::nullopt, "0", "unset"},
        {"1", "1", "1"},
        {"", "", ""},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.players.value_or("(unset)"));
        if (test.players)
            setenv(name, test.players->c_str(), 1);
        else
            unsetenv(name);
        const EngineVariable variables[] = {{name, "0"}};
        EngineVariables engine(variables);
        EXPECT_EQ(seen_by_child(), test.while_alive);
        engine.remove();
        EXPECT_EQ(seen_by_child(), test.afterwards);
        EXPECT_EQ(variable(), test.players);
    }
    unsetenv(name);
}

TEST(EngineVariables, EndsWithItsScopeAndLeavesALaterSettingAlone) {
    unsetenv(name);
    {
        const EngineVariable variables[] = {{name, "0"}};
        EngineVariables engine(variables);
        EXPECT_EQ(variable(), "0");
    }
    EXPECT_EQ(variable(), std::nullopt);

    // Once removed, the variable is no longer its own to remove.
    {
        const EngineVariable variables[] = {{name, "0"}};
        EngineVariables engine(variables);
        engine.remove();
        setenv(name, "player", 1);
    }
    EXPECT_EQ(variable(), "player");
    unsetenv(name);
}

} // namespace
} // namespace ardovane::os
