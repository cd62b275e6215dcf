/*
 * Keeps commands in a growing vector and searches it from the front, so the first of two equal
 * names wins.
 */
#include "bridge/command_table.hpp"

namespace ardovane {

void CommandTable::add(Command command) {
    commands_.push_back(std::move(command));
}

const Command* CommandTable::find(std::string_view name) const {
    for (const auto& command : commands_)
        if (command.name == name)
            return &command;
    return nullptr;
}

} // namespace ardovane
