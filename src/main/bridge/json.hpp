#pragma once
// The JSON value of the bridge: call messages, arguments, answers and event
// payloads.

#include <nlohmann/json.hpp>

namespace ardovane {

using Json = nlohmann::json;

} // namespace ardovane
