#pragma once
// Named events between the shell and the page.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "bridge/channel_names.hpp"
#include "bridge/json.hpp"

namespace ardovane {

class Outbox;

// Event names: letters and digits of any script, "-", "/", ":" and "_".
bool is_valid_event_name(std::string_view name);

// Native and page listeners of named events.
class EventChannel {
public:
    using NativeListener = std::function<void(const Json& payload)>;

    EventChannel(Outbox& outbox, ChannelNames names, std::string window_label);

    const ChannelNames& names() const { return names_; }
    const std::string& window_label() const { return window_label_; }

    // Shell-side listeners (the update mechanism). They run on the thread that
    // emits. A once-listener removes itself before it runs.
    std::uint64_t listen_native(std::string name, NativeListener listener);
    std::uint64_t once_native(std::string name, NativeListener listener);

    // An event sent by a native task to the page: queues the dispatch script,
    // with this window's label as the sender.
    void emit_to_page(std::string_view name, const Json& payload);

    // An event sent by the page (host "emit" service): native listeners first,
    // then the page's listeners.
    void emit(std::string_view name, const Json& payload);
    // Only the native listeners (an event the page aimed at another window).
    void emit_native(std::string_view name, const Json& payload);

    // Page listener registry updates (host "listen"/"unlisten" services). The
    // handler is the id of a page callback ("_<id>").
    std::uint64_t listen_page(std::string_view name, std::uint32_t handler_callback);
    void unlisten_page(std::string_view name, std::uint64_t id);

private:
    Outbox& outbox_;
    ChannelNames names_;
    std::string window_label_;
    std::mutex mutex_;
    struct Native {
        std::string name;
        NativeListener listener;
        bool once;
    };
    std::map<std::uint64_t, Native> native_;
    std::atomic<std::uint64_t> next_id_{1};
};

} // namespace ardovane
