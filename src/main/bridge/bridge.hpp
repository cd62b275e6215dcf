#pragma once
// The command bridge, native half: everything between a text that the page
// posts and the scripts that go back into the page. No GTK or WebKit here; the
// adapter (src/main/webkit_shell.cpp) feeds Router::route() on the main thread
// and drains the Outbox there.
//
//   page ── post(text) ──► Router::route ──► WorkerPool task: handler(args)
//                                                     │ value | error text
//   page ◄── evaluate ◄── Outbox (FIFO, main thread) ◄┘ events, then the answer

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace ardovane {

using Json = nlohmann::json;

// What a command or host service answers: a JSON value or the error text the
// page will see.
using Answer = std::expected<Json, std::string>;

// ---- outbox -------------------------------------------------------------------

// A FIFO that any thread pushes into and the main thread drains in order. It
// carries scripts for the page and actions that must run on the main thread
// (window operations).
class Outbox {
public:
    using Action = std::function<void()>;
    struct Item {
        std::vector<std::string> scripts; // evaluated in the page when `action` is empty
        Action action;
    };

    void push_script(std::string script);
    void push_action(Action action);

    // Called from the pushing thread whenever the queue goes from empty to
    // non-empty. The adapter uses it to schedule a drain on the main loop.
    void set_wakeup(std::function<void()> wakeup);

    // Main thread: everything queued so far, in order, with runs of adjacent
    // scripts gathered into one item, which the adapter evaluates as one text
    // (isolated_scripts) so that a burst costs one evaluation.
    std::vector<Item> drain();

private:
    std::mutex mutex_;
    std::vector<Item> items_;
    std::function<void()> wakeup_;
};

// One text that runs `scripts` in order, each in its own try block: a script
// that throws (a page listener, a dispatch function the page lacks) is written
// to the page's console, and the scripts after it still run.
std::string isolated_scripts(const std::vector<std::string>& scripts);

// ---- worker pool --------------------------------------------------------------

// Runs tasks on worker threads. A task may block for hours (the launcher), so
// the pool grows when every worker is busy instead of queueing behind it.
class WorkerPool {
public:
    // Starts one thread that runs `work`, or throws std::system_error as
    // std::thread does when the system refuses one. Tests give their own.
    using ThreadStarter = std::function<std::thread(std::function<void()> work)>;

    explicit WorkerPool(std::size_t max_workers = 256, ThreadStarter start_thread = {});
    ~WorkerPool(); // waits for running tasks
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues `task`; a new worker starts when none is free. When the system
    // refuses a new thread, the task waits for a busy worker; when there is
    // none at all, it is dropped and the error says why (never a throw: the
    // caller may be a toolkit callback).
    std::expected<void, std::string> submit(std::function<void()> task);

private:
    struct State;
    std::shared_ptr<State> state_;
};

// ---- events -------------------------------------------------------------------

// The two page-global names of the event channel, random v4 UUIDs chosen at
// start: the dispatch function and the listener registry.
struct ChannelNames {
    std::string dispatch;
    std::string registry;
    static ChannelNames random();
};

std::string random_uuid_v4();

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
    void unlisten_native(std::uint64_t id);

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

    std::string dispatch_script(std::string_view name, const Json& payload) const;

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

// ---- commands and services ------------------------------------------------------

// What a running handler may reach besides its arguments.
struct CallContext {
    EventChannel& events;
    Outbox& outbox;
};

// One entry of the command table. The router decodes `keys` in order from the
// argument object (each must be a JSON string) and hands the values to `run`.
struct Command {
    std::string name;
    std::vector<std::string> keys;
    std::function<Answer(const std::vector<std::string>& args, CallContext& context)> run;
};

class CommandTable {
public:
    void add(Command command);
    // Exact, case-sensitive, in table order.
    const Command* find(std::string_view name) const;
    const std::vector<Command>& commands() const { return commands_; }

private:
    std::vector<Command> commands_;
};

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

// The argument error texts of the bridge: "invalid args `key` for command
// `name`: " and a detail. The JSON reader's wording for a value found where
// another type was expected is json_value_description ("null",
// "integer `5`", "sequence", ...).
std::string argument_error_text(std::string_view command, std::string_view key, std::string_view detail);
std::string json_value_description(const Json& value);
std::string missing_key_text(std::string_view command, std::string_view key);
std::string invalid_type_text(std::string_view command, std::string_view key, const Json& value);

// Decodes `command.keys` from `arguments` in table order; the first failing
// key gives the error text.
std::expected<std::vector<std::string>, std::string> decode_arguments(const Command& command,
                                                                      const Json& arguments);

// The script that hands `value` to the page callback `_<id>`, or writes the
// console warning when the page has no such function.
std::string answer_script(std::uint32_t callback, const Json& value);

// ---- router -------------------------------------------------------------------

class Router {
public:
    Router(const CommandTable& commands, const ServiceTable& services, WorkerPool& pool,
           Outbox& outbox, EventChannel& events);

    // Main thread: one text posted by the page.
    void route(std::string_view text);

    // Hooks run for each "__initialized" page-load notice (the shell registers
    // none of its own; tests do).
    void on_page_load(std::function<void(const std::string& url)> hook);

private:
    void answer(std::uint32_t callback, std::uint32_t error, Answer result);
    void start_command(const Command& command, Json message, std::uint32_t callback,
                       std::uint32_t error);

    const CommandTable& commands_;
    const ServiceTable& services_;
    WorkerPool& pool_;
    Outbox& outbox_;
    EventChannel& events_;
    std::vector<std::function<void(const std::string&)>> page_load_hooks_;
};

// ---- diagnostics ----------------------------------------------------------------

// A line of diagnostics (routed calls, events, page console). The adapter
// points it at GLib logging under the "ardovane" domain; by default it drops.
void set_diagnostics_sink(std::function<void(std::string_view)> sink);
void diagnostic(std::string_view line);
bool diagnostics_enabled();

} // namespace ardovane
