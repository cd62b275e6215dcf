/*
 * Adds the missing variables to the process environment and collects the names it really added, in
 * input order.
 */
#include "os/engine_variables.hpp"

#include <cstdlib>

namespace ardovane::os {

std::vector<std::string> set_engine_variables(std::span<const EngineVariable> variables) {
    std::vector<std::string> added;
    for (const auto& variable : variables) {
        // A variable set to an empty text counts as present too.
        if (std::getenv(variable.name) != nullptr)
            continue; // the player's own setting
        if (setenv(variable.name, variable.value, 0) == 0)
            added.emplace_back(variable.name);
    }
    return added;
}

} // namespace ardovane::os
