#pragma once
// The host services the page calls by module and name.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "bridge/handler.hpp"
#include "bridge/json.hpp"

namespace ardovane {

// Host services are addressed by the module key plus `cmd`. A service handler
// gets the whole call message (arguments included) and runs on a worker like a
// command; window operations push an action onto the outbox.
inline constexpr std::string_view module_key = "__module";

using ServiceHandler = std::function<Answer(const Json& message, CallContext& context)>;

class ServiceTable {
public:
    void add(std::string module, std::string cmd, ServiceHandler handler);
    const ServiceHandler* find(std::string_view module, std::string_view cmd) const;

private:
    std::map<std::pair<std::string, std::string>, ServiceHandler, std::less<>> handlers_;
};

} // namespace ardovane
