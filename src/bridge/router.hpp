#pragma once
// The command bridge, native half: everything between a text that the page
// posts and the scripts that go back into the page. No GTK or WebKit here; the
// adapter (src/main/webkit_shell.cpp) feeds Router::route() on the main thread
// and drains the Outbox there.
//
//   page ── post(text) ──► Router::route ──► WorkerPool task: handler(args)
//                                                     │ value | error text
//   page ◄── evaluate ◄── Outbox (FIFO, main thread) ◄┘ events, then the answer
//
// The pieces, one header each in this folder: router (this one), command_table
// and service_table (what the page may call), arguments (decoding and its
// error texts), handler (what a handler gives and reaches), worker_pool,
// outbox, event_channel with channel_names, in_flight (the calls not yet
// answered), page_scripts (every script text
// that goes into the page; the page-side scripts themselves are in scripts/)
// and diagnostics.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/command_table.hpp"
#include "bridge/event_channel.hpp"
#include "bridge/handler.hpp"
#include "bridge/in_flight.hpp"
#include "bridge/json.hpp"
#include "bridge/outbox.hpp"
#include "bridge/service_table.hpp"
#include "bridge/worker_pool.hpp"

namespace ardovane {

class Router {
public:
    Router(const CommandTable& commands, const ServiceTable& services, WorkerPool& pool, Outbox& outbox,
           EventChannel& events);

    // Main thread: one text posted by the page.
    void route(std::string_view text);

    // Hooks run for each "__initialized" page-load notice (the shell registers
    // none of its own; tests do).
    void on_page_load(std::function<void(const std::string& url)> hook);

    // Records every call from its start on the pool to its answer in `calls`.
    void track_calls(InFlightCalls& calls) { in_flight_ = &calls; }

private:
    void answer(std::uint32_t callback, std::uint32_t error, Answer result);
    void start_command(const Command& command, Json message, std::uint32_t callback, std::uint32_t error);

    const CommandTable& commands_;
    const ServiceTable& services_;
    WorkerPool& pool_;
    Outbox& outbox_;
    EventChannel& events_;
    std::vector<std::function<void(const std::string&)>> page_load_hooks_;
    InFlightCalls* in_flight_ = nullptr;
};

} // namespace ardovane
