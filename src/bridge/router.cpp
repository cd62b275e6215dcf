/*
 * Takes one call message from the page and sees that its outcome goes back through the outbox. A
 * message is parsed and then treated as a page-load notice, a host-service call or a command, in
 * that order. Services and commands run as pool tasks that queue their own answer; refusals are
 * answered at once by the router. When an in-flight tracker is set, each submitted call is counted
 * from before its submission until its answer is queued.
 */
#include "bridge/router.hpp"

#include <exception>
#include <expected>
#include <limits>
#include <optional>
#include <utility>

#include "bridge/arguments.hpp"
#include "bridge/diagnostics.hpp"
#include "bridge/page_scripts.hpp"

namespace ardovane {

namespace {

// Accepts whole numbers from 0 to 4294967295. A float such as 5.0 is refused, and so is a negative
// number.
std::optional<std::uint32_t> callback_id(const Json& value) {
    if (!value.is_number_unsigned() && !value.is_number_integer())
        return std::nullopt;
    // is_number_integer is true for unsigned values as well, so those pass through this test too.
    if (value.is_number_integer() && value.get<std::int64_t>() < 0)
        return std::nullopt;
    auto number = value.get<std::uint64_t>();
    if (number > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    return static_cast<std::uint32_t>(number);
}

struct CallMessage {
    std::string cmd;
    std::uint32_t callback = 0;
    std::uint32_t error = 0;
    Json message;
};

std::expected<CallMessage, std::string> parse_call_message(std::string_view text) {
    // The last argument turns exceptions off; bad JSON comes back as a discarded value.
    Json message = Json::parse(text, nullptr, false);
    if (message.is_discarded())
        return std::unexpected("invalid call message: not valid JSON");
    if (!message.is_object())
        return std::unexpected("invalid call message: expected a JSON object");
    // Presence is checked first, so the lookups below never add a null member to the message.
    for (const char* field : {"cmd", "callback", "error"})
        if (!message.contains(field))
            return std::unexpected(std::string("invalid call message: missing field `") + field + "`");
    if (!message["cmd"].is_string())
        return std::unexpected("invalid call message: `cmd` must be a string");
    auto callback = callback_id(message["callback"]);
    auto error = callback_id(message["error"]);
    if (!callback || !error)
        return std::unexpected("invalid call message: `callback` and `error` must be unsigned 32-bit integers");
    // Braced initializers are evaluated left to right, so `cmd` is copied out before the message
    // is moved.
    return CallMessage{message["cmd"].get<std::string>(), *callback, *error, std::move(message)};
}

} // namespace

Router::Router(const CommandTable& commands, const ServiceTable& services, WorkerPool& pool, Outbox& outbox,
               EventChannel& events)
    : commands_(commands), services_(services), pool_(pool), outbox_(outbox), events_(events) {}

void Router::on_page_load(std::function<void(const std::string&)> hook) {
    page_load_hooks_.push_back(std::move(hook));
}

namespace {

// Tracking is optional: a null pointer makes both helpers do nothing.
void track_start(InFlightCalls* calls, const std::string& name) {
    if (calls)
        calls->started(name);
}

void track_answer(InFlightCalls* calls, const std::string& name) {
    if (calls)
        calls->answered(name);
}

// A call names two page callbacks and just one is used: `callback` gets the value, `error` gets
// the error text as a JSON string. It is a free function so that tasks can call it without the
// router.
void deliver(Outbox& outbox, std::uint32_t callback, std::uint32_t error, const Answer& result) {
    if (result)
        outbox.push_script(answer_script(callback, *result));
    else
        outbox.push_script(answer_script(error, Json(result.error())));
}

} // namespace

void Router::answer(std::uint32_t callback, std::uint32_t error, Answer result) {
    deliver(outbox_, callback, error, result);
}

void Router::route(std::string_view text) {
    auto parsed = parse_call_message(text);
    // Without a parsed message there is no callback id to answer, so the error goes to the page's
    // console.
    if (!parsed) {
        diagnostic("malformed page message: " + parsed.error());
        outbox_.push_script(console_error_script(parsed.error()));
        return;
    }
    auto& call = *parsed;
    // The notice gets no answer. Hooks run right here, in the order they were added, before route
    // returns.
    if (call.cmd == "__initialized") {
        // A missing or non-string url becomes empty text, and the hooks still run.
        auto url = call.message.value("url", Json()).is_string() ? call.message["url"].get<std::string>() : "";
        diagnostic("page loaded: " + url);
        for (auto& hook : page_load_hooks_)
            hook(url);
        return;
    }

    // The mere presence of this key makes the message a service call, even if a command has the
    // same `cmd`.
    auto module = call.message.find(module_key);
    if (module != call.message.end()) {
        // A module that is not a string is never looked up; its JSON text only serves the log line
        // and the not-found answer.
        auto module_name = module->is_string() ? module->get<std::string>() : json_text(*module);
        diagnostic("service " + module_name + "." + call.cmd + " (callback " + std::to_string(call.callback) + ")");
        const ServiceHandler* handler = module->is_string() ? services_.find(module_name, call.cmd) : nullptr;
        if (!handler) {
            answer(call.callback, call.error,
                   std::unexpected("host service " + call.cmd + " of module " + module_name + " not found"));
            return;
        }
        // Tasks hold the outbox and the event channel, not the router, so a
        // task that ends late never touches a router that is gone.
        auto callback = call.callback;
        // Both ids are copied because `call` moves into the task, while the branch for a refused
        // submission still needs them.
        auto error = call.error;
        auto name = module_name + "." + call.cmd;
        // Counted before the submission, because a task could finish first: its answered would
        // find no entry, and the later count would never be taken back.
        track_start(in_flight_, name);
        auto started = pool_.submit(
            [&outbox = outbox_, &events = events_, in_flight = in_flight_, name, handler, call = std::move(call)]() {
                CallContext context{events, outbox};
                Answer result;
                // An exception becomes an error answer, so the page's call does not stay pending.
                try {
                    result = (*handler)(call.message, context);
                } catch (const std::exception& failure) {
                    result = std::unexpected(std::string("host service failed: ") + failure.what());
                }
                deliver(outbox, call.callback, call.error, result);
                // Comes after deliver, so a call that is no longer counted already has its answer
                // in the outbox.
                track_answer(in_flight, name);
            });
        // A refused task never runs, so the count is taken back and the error answered here.
        if (!started) {
            track_answer(in_flight_, name);
            answer(callback, error, std::unexpected("host service failed: " + started.error()));
        }
        return;
    }

    diagnostic("call " + call.cmd + " (callback " + std::to_string(call.callback) + ")");
    // The prefix has seven characters: "plugin:fs|read" gives "fs". Without a bar, find returns
    // npos and the whole rest is the name.
    if (call.cmd.starts_with("plugin:")) {
        auto name = call.cmd.substr(7);
        name = name.substr(0, name.find('|'));
        answer(call.callback, call.error, std::unexpected("plugin " + name + " not found"));
        return;
    }
    const Command* command = commands_.find(call.cmd);
    if (!command) {
        answer(call.callback, call.error, std::unexpected("command " + call.cmd + " not found"));
        return;
    }
    // The whole message serves as the argument object, so a command's keys sit beside `cmd` and
    // the callback ids.
    start_command(*command, std::move(call.message), call.callback, call.error);
}

void Router::start_command(const Command& command, Json message, std::uint32_t callback, std::uint32_t error) {
    track_start(in_flight_, command.name);
    // The task refers to the table's own entry, so the command table must not change or go away
    // while commands run. The message is moved in, because the caller's copy ends with route.
    auto started = pool_.submit([&outbox = outbox_, &events = events_, in_flight = in_flight_, &command,
                                 message = std::move(message), callback, error]() {
        auto arguments = decode_arguments(command, message);
        Answer result;
        // Arguments that fail to decode become the answer, and the command's function is not
        // called.
        if (!arguments) {
            result = std::unexpected(arguments.error());
        } else {
            CallContext context{events, outbox};
            try {
                result = command.run(*arguments, context);
            } catch (const std::exception& failure) {
                result = std::unexpected("command " + command.name + " failed: " + failure.what());
            }
        }
        deliver(outbox, callback, error, result);
        track_answer(in_flight, command.name);
    });
    // Same undoing as for services: the task will not run, so its count and its answer are settled
    // here.
    if (!started) {
        track_answer(in_flight_, command.name);
        answer(callback, error, std::unexpected("command " + command.name + " failed: " + started.error()));
    }
}

} // namespace ardovane
