// Page messages through the router: each input is up to 64 message texts, one
// per line, routed as the main thread would, then the outbox is drained. Every
// well-formed call must be answered exactly once, every malformed text must
// give one console error, and nothing may crash or leak.
#include "bridge/router.hpp"
#include "bridge/command_table.hpp"
#include "bridge/event_channel.hpp"
#include "bridge/handler.hpp"
#include "bridge/json.hpp"
#include "bridge/outbox.hpp"
#include "bridge/service_table.hpp"
#include "bridge/worker_pool.hpp"
#include "fuzz_support.hpp"

#include <limits>
#include <stdexcept>

using namespace ardovane;

namespace {

// The handlers touch no files and between them return a value, return an error, throw and emit
// events, so these different endings all pass through the router.
struct Tables {
    CommandTable commands;
    ServiceTable services;

    Tables() {
        commands.add(
            {"download", {"url", "path"}, [](const std::vector<std::string>& args, CallContext& context) -> Answer {
                 // Two events ahead of the answer: one call may leave several scripts, and the
                 // drain loop must not count these as answers.
                 context.events.emit_to_page("downloadProcent", 50);
                 context.events.emit_to_page("downloadProcent", 100);
                 return Json(args[0].size() + args[1].size());
             }});
        commands.add(
            {"archfinder", {}, [](const std::vector<std::string>&, CallContext&) -> Answer { return Json("x86_64"); }});
        commands.add({"getfilesize", {"path"}, [](const std::vector<std::string>& args, CallContext&) -> Answer {
                          return std::unexpected("no file at " + args[0]);
                      }});
        commands.add({"chmod", {"path"}, [](const std::vector<std::string>& args, CallContext&) -> Answer {
                          // A path of "throw" makes the handler throw; expected_outcome still
                          // counts the call, so the exception must end as exactly one answer.
                          if (args[0] == "throw")
                              throw std::runtime_error("handler failed");
                          return Json(0);
                      }});
        services.add("os", "os_type", [](const Json&, CallContext&) -> Answer { return Json("Linux"); });
        services.add("event", "emit", [](const Json& message, CallContext& context) -> Answer {
            auto name = message.find("event");
            if (name == message.end() || !name->is_string() || !is_valid_event_name(name->get<std::string>()))
                return std::unexpected("invalid event name");
            // A missing payload is emitted as null; value() needs an object, which the successful
            // find above has established.
            context.events.emit(name->get<std::string>(), message.value("payload", Json()));
            return Json();
        });
    }
};

bool is_callback_id(const Json& value) {
    if (!value.is_number_integer())
        return false;
    // The parser stores non-negative integers as unsigned, so 4294967295 passes here and
    // 4294967296 fails; reading them as signed first could wrap large values.
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max();
    // Parsed text gets here only with a minus sign: -1 is refused, -0 is accepted as zero.
    return value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max();
}

enum class Expect { answer, console_error, nothing };

// Works out from the text alone what the router owes for it. Command names other than
// __initialized are not looked up: an unknown one still calls for an answer.
Expect expected_outcome(std::string_view text) {
    Json message = Json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object())
        return Expect::console_error;
    auto cmd = message.find("cmd");
    auto callback = message.find("callback");
    auto error = message.find("error");
    if (cmd == message.end() || callback == message.end() || error == message.end())
        return Expect::console_error;
    if (!cmd->is_string() || !is_callback_id(*callback) || !is_callback_id(*error))
        return Expect::console_error;
    // Reached only with valid ids, so an __initialized message with a bad callback still counts as
    // a console error.
    return cmd->get<std::string>() == "__initialized" ? Expect::nothing : Expect::answer;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Tables tables;
    auto texts = fuzzing::split(fuzzing::as_text(data, size), "\n", 64);

    Outbox outbox;
    ChannelNames names{"dispatch", "registry"};
    EventChannel events(outbox, names, "ArdovaneLoader");
    std::size_t answers_expected = 0;
    std::size_t errors_expected = 0;
    // Held by pointer so that it can be destroyed before router, which is declared later and would
    // otherwise go first while tasks still answer through it.
    auto pool = std::make_unique<WorkerPool>(4);
    Router router(tables.commands, tables.services, *pool, outbox, events);
    for (auto text : texts) {
        switch (expected_outcome(text)) {
        case Expect::answer: ++answers_expected; break;
        case Expect::console_error: ++errors_expected; break;
        case Expect::nothing: break;
        }
        router.route(text);
    }
    pool.reset(); // waits for every task while the router they answer through is alive

    std::size_t answers = 0;
    std::size_t errors = 0;
    // Drained only after the pool is gone; a task still running could add its answer too late to
    // be counted.
    for (const auto& item : outbox.drain()) {
        fuzzing::require(!item.action, "no window action is queued");
        for (const auto& one : item.scripts) {
            if (one.starts_with("(function(){var f=window[\"_"))
                ++answers;
            else if (one.starts_with("console.error("))
                ++errors;
            else
                fuzzing::require(one.starts_with("window[\"dispatch\"]("),
                                 "every script is an answer, an error or an event");
        }
    }
    // For a valid archfinder call, an __initialized message and a broken text, one answer and one
    // error are expected.
    fuzzing::require(answers == answers_expected, "every well-formed call is answered exactly once");
    fuzzing::require(errors == errors_expected, "every malformed message gives one console error");
    return 0;
}
