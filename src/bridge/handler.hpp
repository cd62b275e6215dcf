#pragma once
// What a command or host-service handler gives back and what it may reach
// besides its arguments.

#include <expected>
#include <string>

#include "bridge/json.hpp"

namespace ardovane {

class EventChannel;
class Outbox;

// What a command or host service answers: a JSON value or the error text the
// page will see.
using Answer = std::expected<Json, std::string>;

// What a running handler may reach besides its arguments.
struct CallContext {
    EventChannel& events;
    Outbox& outbox;
};

} // namespace ardovane
