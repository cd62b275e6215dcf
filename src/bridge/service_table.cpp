/*
 * Maps each module and cmd pair to its handler; adding a pair again replaces the earlier handler.
 */
#include "bridge/service_table.hpp"

namespace ardovane {

void ServiceTable::add(std::string module, std::string cmd, ServiceHandler handler) {
    handlers_[{std::move(module), std::move(cmd)}] = std::move(handler);
}

const ServiceHandler* ServiceTable::find(std::string_view module, std::string_view cmd) const {
    auto found = handlers_.find(std::pair<std::string, std::string>(module, cmd));
    // Map nodes stay put, so later adds leave this pointer valid.
    return found == handlers_.end() ? nullptr : &found->second;
}

} // namespace ardovane
