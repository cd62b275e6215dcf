#pragma once
// The JSON value of the bridge: call messages, arguments, answers and event
// payloads.

#include <string>

#include <nlohmann/json.hpp>

namespace ardovane {

using Json = nlohmann::json;

// The compact text of `value` as it goes to the page or the diagnostics; text
// that is not UTF-8 is written with replacement characters instead of failing.
inline std::string json_text(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace ardovane
