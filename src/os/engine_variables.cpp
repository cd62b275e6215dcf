#include "os/engine_variables.hpp"

#include <cstdlib>

namespace ardovane::os {

EngineVariables::EngineVariables(std::span<const EngineVariable> variables) {
    for (const auto& variable : variables) {
        if (std::getenv(variable.name) != nullptr)
            continue; // the player's own setting
        if (setenv(variable.name, variable.value, 0) == 0)
            added_.emplace_back(variable.name);
    }
}

EngineVariables::~EngineVariables() { remove(); }

void EngineVariables::remove() {
    for (const auto& name : added_)
        unsetenv(name.c_str());
    added_.clear();
}

} // namespace ardovane::os
