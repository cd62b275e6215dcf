/*
 * Turns the argument object of a page call into the strings a command handler takes, and keeps the
 * tables in which commands and host services are looked up. decode_arguments stops at the first
 * bad key and returns a text built by missing_key_text or invalid_type_text, both of which wrap
 * their detail through argument_error_text. Both find methods return pointers into the table's own
 * storage, null when nothing matches.
 */
#include "main/bridge/bridge.hpp"

namespace ardovane {

namespace {

std::string backticked(std::string_view text) { return "`" + std::string(text) + "`"; }

} // namespace

std::string json_value_description(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return "boolean " + backticked(value.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        // dump() keeps the JSON spelling, so 5 gives "integer `5`" while 5.0 takes the float case
        // and gives "floating point `5.0`".
        return "integer " + backticked(value.dump());
    case Json::value_t::number_float:
        return "floating point " + backticked(value.dump());
    case Json::value_t::array:
        return "sequence";
    case Json::value_t::object:
        return "map";
    case Json::value_t::string:
        return "string " + backticked(value.get<std::string>());
    default:
        return "unknown value";
    }
}

std::string argument_error_text(std::string_view command, std::string_view key, std::string_view detail) {
    return "invalid args " + backticked(key) + " for command " + backticked(command) + ": " + std::string(detail);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
    return argument_error_text(command, key,
                               "command " + std::string(command) + " missing required key " + std::string(key));
}

std::string invalid_type_text(std::string_view command, std::string_view key, const Json& value) {
    return argument_error_text(command, key, "invalid type: " + json_value_description(value) + ", expected a string");
}

std::expected<std::vector<std::string>, std::string> decode_arguments(const Command& command,
                                                                      const Json& arguments) {
    std::vector<std::string> values;
    values.reserve(command.keys.size());
    for (const auto& key : command.keys) {
        // On a value that is not an object, find gives end(), so null arguments are reported as a
        // missing key. A key that is present with the value null goes on to the type check
        // instead.
        auto member = arguments.find(key);
        if (member == arguments.end())
            return std::unexpected(missing_key_text(command.name, key));
        if (!member->is_string())
            return std::unexpected(invalid_type_text(command.name, key, *member));
        values.push_back(member->get<std::string>());
    }
    return values;
}

// Growing the vector may move its elements, so a pointer from an earlier find must not be used
// after another add.
void CommandTable::add(Command command) { commands_.push_back(std::move(command)); }

const Command* CommandTable::find(std::string_view name) const {
    for (const auto& command : commands_)
        if (command.name == name)
            return &command;
    return nullptr;
}

void ServiceTable::add(std::string module, std::string cmd, ServiceHandler handler) {
    // Adding the same module and cmd again replaces the earlier handler.
    handlers_[{std::move(module), std::move(cmd)}] = std::move(handler);
}

const ServiceHandler* ServiceTable::find(std::string_view module, std::string_view cmd) const {
    auto found = handlers_.find(std::pair<std::string, std::string>(module, cmd));
    return found == handlers_.end() ? nullptr : &found->second;
}

} // namespace ardovane
