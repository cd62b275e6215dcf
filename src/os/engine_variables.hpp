#pragma once
// Environment variables meant for the web engine's own processes.
//
// Some options of the engine exist only as environment variables that its
// processes read when they start, and the engine starts them with the
// process environment of the moment (also when it starts a web process again
// after a crash). So they are set first thing in main(), while the process
// has a single thread, after the start environment was captured, and stay
// set: nothing is unset while other threads may read the environment. The
// launcher, the player's browser and every other child get the start
// environment (start_state.hpp). A variable that the player's environment
// already names is left as the player set it.

#include <span>
#include <string>
#include <vector>

namespace ardovane::os {

struct EngineVariable {
    const char* name;
    const char* value;
};

// Sets each variable that the environment does not name yet; answers the
// names it set.
std::vector<std::string> set_engine_variables(std::span<const EngineVariable> variables);

} // namespace ardovane::os
