#pragma once
// The commands the page calls by name.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/handler.hpp"

namespace ardovane {

// One entry of the command table. The router decodes `keys` in order from the
// argument object (each must be a JSON string) and hands the values to `run`.
struct Command {
    std::string name;
    std::vector<std::string> keys;
    std::function<Answer(const std::vector<std::string>& args, CallContext& context)> run;
};

class CommandTable {
public:
    void add(Command command);
    // Exact, case-sensitive, in table order.
    const Command* find(std::string_view name) const;
    const std::vector<Command>& commands() const { return commands_; }

private:
    std::vector<Command> commands_;
};

} // namespace ardovane
