#pragma once
// Decoding a command's arguments, and the argument error texts of the bridge.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/command_table.hpp"
#include "bridge/json.hpp"

namespace ardovane {

// The argument error texts: "invalid args `key` for command `name`: " and a
// detail. The JSON reader's wording for a value found where another type was
// expected is json_value_description ("null", "integer `5`", "sequence", ...).
std::string argument_error_text(std::string_view command, std::string_view key, std::string_view detail);
std::string json_value_description(const Json& value);
std::string missing_key_text(std::string_view command, std::string_view key);
std::string invalid_type_text(std::string_view command, std::string_view key, const Json& value);

// Decodes `command.keys` from `arguments` in table order; the first failing
// key gives the error text.
std::expected<std::vector<std::string>, std::string> decode_arguments(const Command& command, const Json& arguments);

} // namespace ardovane
