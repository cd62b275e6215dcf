/*
 * Counts running calls by name under one mutex; each started needs one matching answered.
 */
#include "bridge/in_flight.hpp"

namespace ardovane {

void InFlightCalls::started(const std::string& name) {
    std::lock_guard lock(mutex_);
    ++running_[name];
}

void InFlightCalls::answered(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto entry = running_.find(name);
    if (entry == running_.end())
        return;
    // Entries leave at zero, so running() lists only names with a live call.
    if (--entry->second == 0)
        running_.erase(entry);
}

std::map<std::string, std::size_t, std::less<>> InFlightCalls::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

} // namespace ardovane
