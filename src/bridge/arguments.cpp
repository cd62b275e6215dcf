/*
 * Turns the argument object of a call into the strings a command takes, or into one error text for
 * the page. decode_arguments picks the failure, and the text builders wrap its detail in the
 * shared prefix from argument_error_text. A number 5 under `path` for a command `open` gives
 * "invalid args `path` for command `open`: invalid type: integer `5`, expected a string".
 */
#include "bridge/arguments.hpp"

namespace ardovane {

namespace {

std::string backticked(std::string_view text) {
    return "`" + std::string(text) + "`";
}

} // namespace

std::string json_value_description(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean " + backticked(value.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer:
    // Numbers are printed through dump, so they read as in JSON.
    case Json::value_t::number_unsigned: return "integer " + backticked(value.dump());
    case Json::value_t::number_float: return "floating point " + backticked(value.dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    // The text goes in as it is, without JSON escapes.
    case Json::value_t::string: return "string " + backticked(value.get<std::string>());
    default: return "unknown value";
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

// On success the value at each position belongs to the key at the same position in `command.keys`.
// Members that are not in `keys` are ignored.
std::expected<std::vector<std::string>, std::string> decode_arguments(const Command& command, const Json& arguments) {
    std::vector<std::string> values;
    values.reserve(command.keys.size());
    for (const auto& key : command.keys) {
        auto member = arguments.find(key);
        if (member == arguments.end())
            return std::unexpected(missing_key_text(command.name, key));
        // A key that is present with null gets past the missing-key test and fails here, as
        // "invalid type: null".
        if (!member->is_string())
            return std::unexpected(invalid_type_text(command.name, key, *member));
        values.push_back(member->get<std::string>());
    }
    return values;
}

} // namespace ardovane
