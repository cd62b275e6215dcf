/*
 * Carries named events to two kinds of listeners. Native ones live in a map here and are called
 * directly on the emitting thread. Page ones live in a registry inside the page, so adding,
 * removing or reaching them means queueing a script in the outbox. Both kinds draw their ids from
 * one atomic counter, so an id is not used twice within a channel.
 */
#include "bridge/event_channel.hpp"

#include <iterator>
#include <vector>

#include <glib.h>

#include "bridge/diagnostics.hpp"
#include "bridge/outbox.hpp"
#include "bridge/page_scripts.hpp"

namespace ardovane {

bool is_valid_event_name(std::string_view name) {
    // Validation comes first because the GLib calls below step through the text without checking
    // it.
    if (name.empty() || !g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr))
        return false;
    const char* end = name.data() + name.size();
    for (const char* at = name.data(); at < end; at = g_utf8_next_char(at)) {
        gunichar code_point = g_utf8_get_char(at);
        bool allowed = g_unichar_isalnum(code_point) || code_point == '-' || code_point == '/' || code_point == ':' ||
                       code_point == '_';
        if (!allowed)
            return false;
    }
    return true;
}

EventChannel::EventChannel(Outbox& outbox, ChannelNames names, std::string window_label)
    : outbox_(outbox), names_(std::move(names)), window_label_(std::move(window_label)) {}

std::uint64_t EventChannel::listen_native(std::string name, NativeListener listener) {
    // The counter is atomic, so the id can be taken before the lock, which only guards the map.
    auto id = next_id_++;
    std::lock_guard lock(mutex_);
    native_.emplace(id, Native{std::move(name), std::move(listener), false});
    return id;
}

std::uint64_t EventChannel::once_native(std::string name, NativeListener listener) {
    auto id = next_id_++;
    std::lock_guard lock(mutex_);
    native_.emplace(id, Native{std::move(name), std::move(listener), true});
    return id;
}

void EventChannel::emit_to_page(std::string_view name, const Json& payload) {
    // The test saves building the payload text when no sink would take it.
    if (diagnostics_enabled())
        diagnostic("event " + std::string(name) + " " + json_text(payload));
    outbox_.push_script(dispatch_script(names_.dispatch, name, window_label_, payload));
}

void EventChannel::emit(std::string_view name, const Json& payload) {
    emit_native(name, payload);
    emit_to_page(name, payload);
}

void EventChannel::emit_native(std::string_view name, const Json& payload) {
    // Matching listeners are copied under the lock and called after it is released. A listener can
    // therefore emit or register listeners itself; with the lock still held, that would deadlock
    // on the mutex.
    std::vector<NativeListener> matching;
    {
        std::lock_guard lock(mutex_);
        for (auto it = native_.begin(); it != native_.end();) {
            if (it->second.name != name) {
                ++it;
                continue;
            }
            matching.push_back(it->second.listener);
            // erase returns the next entry, which keeps the walk valid after a once-listener is
            // removed.
            it = it->second.once ? native_.erase(it) : std::next(it);
        }
    }
    for (auto& listener : matching)
        listener(payload);
}

// The id is returned as soon as the script is queued; the page learns of the entry only when that
// script runs.
std::uint64_t EventChannel::listen_page(std::string_view name, std::uint32_t handler_callback) {
    auto id = next_id_++;
    outbox_.push_script(listen_script(names_.registry, name, id, handler_callback));
    return id;
}

void EventChannel::unlisten_page(std::string_view name, std::uint64_t id) {
    outbox_.push_script(unlisten_script(names_.registry, name, id));
}

} // namespace ardovane
