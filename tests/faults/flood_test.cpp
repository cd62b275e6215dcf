// A burst of page messages: thousands of calls mixed with malformed texts,
// routed as fast as the main thread can. Every call is answered exactly once
// with its own value, every command's events come before its answer, every
// malformed text gives one console error, and (under the sanitizer build)
// nothing leaks.
#include "bridge/arguments.hpp"
#include "bridge/command_table.hpp"
#include "bridge/event_channel.hpp"
#include "bridge/handler.hpp"
#include "bridge/json.hpp"
#include "bridge/outbox.hpp"
#include "bridge/router.hpp"
#include "bridge/service_table.hpp"
#include "bridge/worker_pool.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>

using namespace ardovane;

namespace {

// Call n uses callback id 2n+1 and error id 2n+2, so 4000 calls use ids 1 to 8000 with no id
// shared between two calls.
constexpr int call_count = 4000;

// One drained script in parsed form. Only an answer sets callback; an event leaves it 0, and a
// console error also leaves value null.
struct Script {
    enum Kind { answer, event, console_error } kind;
    std::uint32_t callback = 0;
    Json value;
};

// Splits the drained scripts back into single answers, events and errors.
std::vector<Script> read_scripts(const std::vector<Outbox::Item>& items, const ChannelNames& names) {
    const std::string answer_prefix = "(function(){var f=window[\"_";
    // The dispatch name is random for each run, so the prefix must be built from the same names
    // the EventChannel was given. Dumping it as JSON gives the quotes and escapes.
    const std::string dispatch_prefix = "window[" + Json(names.dispatch).dump() + "](";
    // An item can hold several scripts. They are flattened in drain order, which the test relies
    // on to tell whether an event came before its answer.
    std::vector<Script> scripts;
    for (const auto& item : items) {
        for (const auto& one : item.scripts) {
            if (one.starts_with(answer_prefix)) {
                auto id_end = one.find('"', answer_prefix.size());
                // The 3 skips the length of "{f(", so the value runs from there to the first
                // ")}else{". A test value containing that text would be cut short.
                auto value_start = one.find("{f(") + 3;
                auto value_end = one.find(")}else{");
                scripts.push_back({Script::answer,
                                   static_cast<std::uint32_t>(std::stoul(one.substr(answer_prefix.size(), id_end))),
                                   Json::parse(one.substr(value_start, value_end - value_start))});
            } else if (one.starts_with(dispatch_prefix)) {
                // The final 1 drops the closing parenthesis of the dispatch call, leaving only its
                // JSON argument.
                scripts.push_back(
                    {Script::event, 0,
                     Json::parse(one.substr(dispatch_prefix.size(), one.size() - dispatch_prefix.size() - 1))});
            } else {
                // A script of an unknown shape fails here but is still counted as a console error,
                // so the error total can be off as well.
                EXPECT_TRUE(one.starts_with("console.error(")) << one;
                scripts.push_back({Script::console_error, 0, {}});
            }
        }
    }
    return scripts;
}

// Calls run on a pool and may finish in any order, so answers are matched by id; order is checked
// only between one download's events and its answer.
TEST(MessageFlood, EveryCallAnsweredOnceInItsOwnOrder) {
    Outbox outbox;
    ChannelNames names = ChannelNames::random();
    EventChannel events(outbox, names, "ArdovaneLoader");
    CommandTable commands;
    // A download stand-in: three progress events carrying its own id, then
    // the answer.
    commands.add(
        {"download", {"url", "path"}, [](const std::vector<std::string>& args, CallContext& context) -> Answer {
             // args follows the declared key order, so args[0] is the url, where the test puts the
             // unique tag of the call.
             for (int percent : {0, 50, 100})
                 context.events.emit_to_page("downloadProcent", Json{{"id", args[0]}, {"percent", percent}});
             return Json(args[0]);
         }});
    commands.add({"getfilesize", {"path"}, [](const std::vector<std::string>& args, CallContext&) -> Answer {
                      return std::unexpected("no file " + args[0]);
                  }});
    ServiceTable services;

    // All texts are built before the first is routed, so the routing loop does nothing but route.
    std::vector<std::string> texts;
    std::map<std::uint32_t, Json> expected; // callback or error id -> value
    std::size_t malformed = 0;
    // The fixed seed and plain modulo give the same mix of calls on every run.
    std::mt19937 generator(42);
    const std::vector<std::string> garbage = {"",
                                              "{",
                                              "[]",
                                              "null",
                                              "{\"cmd\":1,\"callback\":1,\"error\":2}",
                                              "{\"cmd\":\"download\",\"callback\":-1,\"error\":2}",
                                              std::string(5000, '['),
                                              "\xff\xfe"};
    for (int index = 0; index < call_count; ++index) {
        auto id = static_cast<std::uint32_t>(index * 2 + 1);
        auto tag = "call-" + std::to_string(index);
        switch (generator() % 4) {
        case 0:
            texts.push_back(
                Json{{"cmd", "download"}, {"callback", id}, {"error", id + 1}, {"url", tag}, {"path", "p"}}.dump());
            expected[id] = tag;
            break;
        case 1:
            texts.push_back(Json{{"cmd", "getfilesize"}, {"callback", id}, {"error", id + 1}, {"path", tag}}.dump());
            expected[id + 1] = "no file " + tag;
            break;
        case 2:
            texts.push_back(Json{{"cmd", "download"}, {"callback", id}, {"error", id + 1}, {"path", 7}}.dump());
            // This call lacks url and also has a number as path; the answer must name the missing
            // key.
            expected[id + 1] = missing_key_text("download", "url");
            break;
        default: texts.push_back(garbage[generator() % garbage.size()]); ++malformed;
        }
    }

    // Held by pointer so the test can destroy the pool before draining, while the outbox, tables
    // and events that its tasks use are still alive. Nothing may be routed after that.
    auto pool = std::make_unique<WorkerPool>();
    Router router(commands, services, *pool, outbox, events);
    for (const auto& text : texts)
        router.route(text);
    pool.reset(); // every task has answered

    auto scripts = read_scripts(outbox.drain(), names);
    std::map<std::uint32_t, Json> answered;
    std::map<std::string, int> events_seen; // download tag -> events before its answer
    std::size_t errors = 0;
    for (const auto& script : scripts) {
        if (script.kind == Script::console_error) {
            ++errors;
        } else if (script.kind == Script::event) {
            const auto& payload = script.value["payload"];
            auto tag = payload["id"].get<std::string>();
            // The count so far predicts the next percent: 0, 1 and 2 earlier events give 0, 50 and
            // 100. A fourth event would be expected to carry 150 and fail.
            EXPECT_EQ(payload["percent"], events_seen[tag] * 50) << tag << ": progress in order";
            ++events_seen[tag];
        } else {
            // emplace keeps the first value and reports false for a repeated id, which the map
            // comparison below could not show.
            EXPECT_TRUE(answered.emplace(script.callback, script.value).second)
                << "answered twice: " << script.callback;
            // Only download answers start with the tag; a getfilesize error starts with "no file".
            if (script.value.is_string() && script.value.get<std::string>().starts_with("call-")) {
                EXPECT_EQ(events_seen[script.value.get<std::string>()], 3) << "events before the answer";
            }
        }
    }
    // Map equality catches a lost answer, an answer under an unexpected id and a wrong value
    // alike.
    EXPECT_EQ(answered, expected);
    EXPECT_EQ(errors, malformed);
}

} // namespace
