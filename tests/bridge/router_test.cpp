// Router tests without a display: feed message texts, read what the router put
// into the outbox.
#include "bridge/channel_names.hpp"
#include "bridge/command_table.hpp"
#include "bridge/event_channel.hpp"
#include "bridge/handler.hpp"
#include "bridge/json.hpp"
#include "bridge/outbox.hpp"
#include "bridge/page_scripts.hpp"
#include "bridge/router.hpp"
#include "bridge/service_table.hpp"
#include "bridge/worker_pool.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <system_error>
#include <thread>

#include <unistd.h>

using namespace ardovane;

namespace {

// One answer or event read back out of an outbox script.
struct Delivered {
    // Holds "script" for a text that matches none of the three shapes parse_scripts knows, so an
    // unexpected script shows up in a test's count instead of vanishing.
    std::string kind; // "answer", "event", "console.error", "script"
    // Read from the script only for an "answer"; the other kinds leave it 0.
    std::uint32_t callback = 0;
    // The argument parsed back from the script: the settled value, the whole event object or the
    // console message. For "script" it is the raw text as a JSON string.
    Json value;
};

// Flattens the drained items into one list in outbox order, so tests can compare positions across
// items. Each script is tried as an answer, then a console error, then an event dispatch.
std::vector<Delivered> parse_scripts(const std::vector<Outbox::Item>& items, const ChannelNames& names) {
    // Group 1 is the callback id, group 2 the JSON argument. The second group is greedy and runs
    // to the last ")}else", so brackets inside the argument do not cut it short.
    static const std::regex answer(
        R"re(^\(function\(\)\{var f=window\["_(\d+)"\];if\(typeof f==="function"\)\{f\((.*)\)\}else)re");
    // Matched against the whole script, so the argument is all that stands between the outer
    // brackets.
    static const std::regex console_error(R"re(^console\.error\((.*)\)$)re");
    std::vector<Delivered> delivered;
    for (const auto& item : items) {
        for (const auto& one : item.scripts) {
            std::smatch match;
            // The dispatch name is random in the fixture, so the prefix is built from the names in
            // use and not written as a pattern.
            std::string dispatch = "window[\"" + names.dispatch + "\"](";
            // A search is enough for an answer, as the pattern stops at "else" and leaves the tail
            // unread. An event is cut by length: the prefix and the final ")" go, and what remains
            // must be JSON.
            if (std::regex_search(one, match, answer))
                delivered.push_back(
                    {"answer", static_cast<std::uint32_t>(std::stoul(match[1])), Json::parse(match[2].str())});
            else if (std::regex_match(one, match, console_error))
                delivered.push_back({"console.error", 0, Json::parse(match[1].str())});
            else if (one.starts_with(dispatch))
                delivered.push_back(
                    {"event", 0, Json::parse(one.substr(dispatch.size(), one.size() - dispatch.size() - 1))});
            else
                delivered.push_back({"script", 0, one});
        }
    }
    return delivered;
}

// Gives each test a fresh outbox and tables with a few known handlers. Tests add handlers of their
// own before they build a router or call route_all, which builds one for them.
class RouterTest : public ::testing::Test {
protected:
    Outbox outbox;
    // Must stay above events, which is built from it: members are initialised in the order they
    // are declared.
    ChannelNames names = ChannelNames::random();
    EventChannel events{outbox, names, "ArdovaneLoader"};
    CommandTable commands;
    ServiceTable services;

    void SetUp() override {
        // Arguments arrive in the order of the key list, not of the message: url is args[0] and
        // path args[1], so "u" and "p" come back as "u|p".
        commands.add(
            {"download", {"url", "path"}, [](const std::vector<std::string>& args, CallContext& context) -> Answer {
                 // Both events are pushed before the handler returns, which is what lets a test
                 // check that they come before the answer.
                 context.events.emit_to_page("downloadProcent", 0);
                 context.events.emit_to_page("downloadProcent", 100);
                 return Json(args[0] + "|" + args[1]);
             }});
        commands.add(
            {"archfinder", {}, [](const std::vector<std::string>&, CallContext&) -> Answer { return Json("x86_64"); }});
        // Fails on purpose: an unexpected result has to be sent to the message's "error" id.
        commands.add({"getfilesize", {"path"}, [](const std::vector<std::string>&, CallContext&) -> Answer {
                          return std::unexpected("no such file");
                      }});
        services.add("os", "os_type", [](const Json&, CallContext&) -> Answer { return Json("Linux"); });
    }

    // Routes the texts in order and returns what reached the outbox. Draining empties it, so a
    // test may call this again and again and see only the scripts of the latest call.
    std::vector<Delivered> route_all(const std::vector<std::string>& texts) {
        // On the heap so that it can be destroyed first: a plain local declared before the router
        // would outlive it, and tasks would still be running when the router is gone.
        auto pool = std::make_unique<WorkerPool>();
        Router router(commands, services, *pool, outbox, events);
        for (const auto& text : texts)
            router.route(text);
        // Tasks answer through the router: wait for every one of them while
        // the router is still there.
        pool.reset();
        // With the pool gone no task can push any more, so this one drain holds every answer.
        return parse_scripts(outbox.drain(), names);
    }

    // For messages that must produce exactly one script. A wrong count is recorded without
    // stopping, and with no script at all an empty Delivered is returned, so front() is never
    // called on an empty vector.
    Delivered route_one(const std::string& text) {
        auto delivered = route_all({text});
        EXPECT_EQ(delivered.size(), 1u) << text;
        return delivered.empty() ? Delivered{} : delivered.front();
    }
};

// A value goes to the "callback" id and an error to the "error" id; the two differ in each case,
// so a mix-up shows. The cases also fix that command names are case-sensitive, that a plugin name
// ends at "|" or at the end of the text, and that "__module" selects the service table.
TEST_F(RouterTest, AnswersReachTheRightCallback) {
    struct Case {
        std::string message;
        // Whichever of the message's two ids has to be settled.
        std::uint32_t expected_callback;
        Json expected_value;
    } cases[] = {
        {R"({"cmd":"archfinder","callback":11,"error":12})", 11, "x86_64"},
        {R"({"cmd":"archfinder","callback":4294967295,"error":1,"extra":[1,2]})", 4294967295u, "x86_64"},
        {R"({"cmd":"getfilesize","callback":21,"error":22,"path":"/x"})", 22, "no such file"},
        {R"({"cmd":"Download","callback":31,"error":32})", 32, "command Download not found"},
        {R"({"cmd":"nothing","callback":41,"error":42})", 42, "command nothing not found"},
        {R"({"cmd":"plugin:fs|read","callback":51,"error":52})", 52, "plugin fs not found"},
        {R"({"cmd":"plugin:dialog","callback":61,"error":62})", 62, "plugin dialog not found"},
        {R"({"cmd":"os_type","__module":"os","callback":71,"error":72})", 71, "Linux"},
        {R"({"cmd":"nope","__module":"os","callback":81,"error":82})", 82, "host service nope of module os not found"},
    };
    for (const auto& test : cases) {
        auto delivered = route_one(test.message);
        EXPECT_EQ(delivered.kind, "answer") << test.message;
        EXPECT_EQ(delivered.callback, test.expected_callback) << test.message;
        EXPECT_EQ(delivered.value, test.expected_value) << test.message;
    }
}

// Keys are checked in declared order and the first bad one is reported: with only "x" given, both
// url and path are absent but the error names url. A null value counts as a wrong type, not as a
// missing key.
TEST_F(RouterTest, ArgumentErrorsNameKeyCommandAndDetail) {
    struct Case {
        std::string arguments;
        std::string expected;
    } cases[] = {
        {R"("path":"/p")", "invalid args `url` for command `download`: command download missing required key url"},
        {R"("x":1)", "invalid args `url` for command `download`: command download missing required key url"},
        {R"("url":"u")", "invalid args `path` for command `download`: command download missing required key path"},
        {R"("url":null,"path":"/p")",
         "invalid args `url` for command `download`: invalid type: null, expected a string"},
        {R"("url":5,"path":"/p")",
         "invalid args `url` for command `download`: invalid type: integer `5`, expected a string"},
        {R"("url":-5,"path":"/p")",
         "invalid args `url` for command `download`: invalid type: integer `-5`, expected a string"},
        {R"("url":1.5,"path":"/p")",
         "invalid args `url` for command `download`: invalid type: floating point `1.5`, expected a string"},
        {R"("url":true,"path":"/p")",
         "invalid args `url` for command `download`: invalid type: boolean `true`, expected a string"},
        {R"("url":["a"],"path":"/p")",
         "invalid args `url` for command `download`: invalid type: sequence, expected a string"},
        {R"("url":{"a":1},"path":"/p")",
         "invalid args `url` for command `download`: invalid type: map, expected a string"},
        {R"("url":"u","path":null)",
         "invalid args `path` for command `download`: invalid type: null, expected a string"},
    };
    for (const auto& test : cases) {
        // The fragment is spliced in after a comma, so it must hold at least one member and no
        // outer braces.
        auto delivered = route_one(R"({"cmd":"download","callback":1,"error":2,)" + test.arguments + "}");
        EXPECT_EQ(delivered.callback, 2u) << test.arguments;
        EXPECT_EQ(delivered.value, test.expected) << test.arguments;
    }
}

// Without a text command and two usable ids there is nobody to answer, even if the "error" id
// alone is fine. Ids must fit 32 unsigned bits: 4294967295 is accepted in the test above, while -1
// and 4294967296 are refused here.
TEST_F(RouterTest, MalformedMessagesGoToTheConsoleUnanswered) {
    for (std::string text : {"not json", "[1,2]", R"({"callback":1,"error":2})", R"({"cmd":"archfinder","error":2})",
                             R"({"cmd":"archfinder","callback":-1,"error":2})", R"({"cmd":3,"callback":1,"error":2})",
                             R"({"cmd":"archfinder","callback":4294967296,"error":2})"}) {
        auto delivered = route_one(text);
        EXPECT_EQ(delivered.kind, "console.error") << text;
        EXPECT_TRUE(delivered.value.is_string()) << text;
    }
}

TEST_F(RouterTest, PageLoadNoticeRunsHooksAndIsNotAnswered) {
    std::vector<std::string> loaded;
    {
        // The inner block ends the router and the pool before loaded is read, so the check does
        // not depend on which thread ran the hook.
        WorkerPool pool;
        Router router(commands, services, pool, outbox, events);
        router.on_page_load([&](const std::string& url) { loaded.push_back(url); });
        router.route(R"({"cmd":"__initialized","callback":1,"error":2,"url":"ardovane://localhost"})");
    }
    EXPECT_EQ(loaded, std::vector<std::string>{"ardovane://localhost"});
    // The notice carries valid ids, yet neither of them may be settled.
    EXPECT_TRUE(outbox.drain().empty());
}

TEST_F(RouterTest, EventsOfATaskArriveBeforeItsAnswer) {
    auto delivered = route_all({R"({"cmd":"download","callback":7,"error":8,"url":"u","path":"p"})"});
    // Stops the test on a wrong count, since the lines below index the list.
    ASSERT_EQ(delivered.size(), 3u);
    EXPECT_EQ(delivered[0].kind, "event");
    EXPECT_EQ(delivered[0].value["event"], "downloadProcent");
    EXPECT_EQ(delivered[0].value["windowLabel"], "ArdovaneLoader");
    EXPECT_EQ(delivered[0].value["payload"], 0);
    EXPECT_EQ(delivered[1].value["payload"], 100);
    EXPECT_EQ(delivered[2].kind, "answer");
    EXPECT_EQ(delivered[2].callback, 7u);
    EXPECT_EQ(delivered[2].value, "u|p");
}

TEST_F(RouterTest, CommandsNeverRunOnTheRoutingThread) {
    // Written by the worker and read after route_one returns; the pool has been destroyed by then,
    // so the two cannot race.
    std::thread::id handler_thread;
    commands.add({"where", {}, [&](const std::vector<std::string>&, CallContext&) -> Answer {
                      handler_thread = std::this_thread::get_id();
                      return Json();
                  }});
    auto delivered = route_one(R"({"cmd":"where","callback":1,"error":2})");
    EXPECT_EQ(delivered.value, Json());
    EXPECT_TRUE(handler_thread != std::this_thread::get_id());
}

// The exception's text becomes the detail of an ordinary error answer, sent to the "error" id.
// That there is just one answer is checked in route_one.
TEST_F(RouterTest, AThrowingHandlerIsStillAnsweredOnce) {
    commands.add({"boom", {}, [](const std::vector<std::string>&, CallContext&) -> Answer {
                      throw std::runtime_error("bad state");
                  }});
    auto delivered = route_one(R"({"cmd":"boom","callback":1,"error":2})");
    EXPECT_EQ(delivered.callback, 2u);
    EXPECT_EQ(delivered.value, "command boom failed: bad state");
}

// The system refuses every new thread: each call still gets its one answer,
// with the reason, and nothing aborts.
TEST_F(RouterTest, CallsThatGetNoThreadAreAnsweredWithTheReason) {
    // No worker ever comes to exist here, so a queued task would wait for ever; the refusal has to
    // come back to the router while it is routing.
    WorkerPool pool(8, [](std::function<void()>) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    });
    Router router(commands, services, pool, outbox, events);
    router.route(R"({"cmd":"archfinder","callback":1,"error":2})");
    router.route(R"({"cmd":"os_type","__module":"os","callback":3,"error":4})");

    // No waiting is needed: with no worker thread, whatever was answered was answered before route
    // returned.
    auto delivered = parse_scripts(outbox.drain(), names);
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0].callback, 2u);
    EXPECT_EQ(delivered[0].value,
              "command archfinder failed: cannot start a worker thread: Resource temporarily unavailable");
    EXPECT_EQ(delivered[1].callback, 4u);
    EXPECT_EQ(delivered[1].value,
              "host service failed: cannot start a worker thread: Resource temporarily unavailable");
}

// The calls in flight, which the shell reads before it hands the run over: a
// call counts from its start until its answer is out, whatever the answer
// (a value, an error, an argument error, a throw), and the pool's tasks with
// it.
TEST_F(RouterTest, CallsCountAsRunningUntilTheirAnswerIsOut) {
    // Guards released and waiting. These locals stand above the pool so that they outlive the
    // workers using them.
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    int waiting = 0;
    // Reports that it has started, then holds its worker until the test lets go. The one condition
    // variable serves both directions.
    auto blocked = [&](const std::vector<std::string>&, CallContext&) -> Answer {
        std::unique_lock lock(mutex);
        ++waiting;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
        return Json(0);
    };
    commands.add({"executelauncher", {"path"}, blocked});
    // Service handlers take a Json where commands take a list of strings, hence the wrapper with
    // an empty list.
    services.add("process", "wait", [&](const Json&, CallContext& context) { return blocked({}, context); });
    commands.add({"boom", {}, [](const std::vector<std::string>&, CallContext&) -> Answer {
                      throw std::runtime_error("bad state");
                  }});
    // Declared before the pool and the router so that it outlives both.
    InFlightCalls calls;
    WorkerPool pool;
    Router router(commands, services, pool, outbox, events);
    // Set before the first route, so that no call starts uncounted.
    router.track_calls(calls);
    router.route(R"({"cmd":"executelauncher","callback":1,"error":2,"path":"a"})");
    router.route(R"({"cmd":"executelauncher","callback":3,"error":4,"path":"b"})");
    router.route(R"({"cmd":"wait","__module":"process","callback":5,"error":6})");
    {
        std::unique_lock lock(mutex);
        // Goes on only once all three handlers are inside, each on its own worker; from here their
        // count stays fixed until released is set.
        changed.wait(lock, [&] { return waiting == 3; });
    }
    // Four different endings: an argument error, a throw, a value and an unknown command. None of
    // them may leave a count behind.
    for (const char* text :
         {R"({"cmd":"executelauncher","callback":7,"error":8})", // no path: argument error
          R"({"cmd":"boom","callback":9,"error":10})", R"({"cmd":"archfinder","callback":11,"error":12})",
          R"({"cmd":"nothing","callback":13,"error":14})"})
        router.route(text);
    // Those four are answered while the three wait.
    for (int attempt = 0; attempt < 500 && pool.pending() != 3; ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The poll above gives up after 500 rounds of 10 ms, about five seconds, so a stuck task fails
    // here instead of hanging the test.
    EXPECT_EQ(pool.pending(), 3u);
    // Counts are kept per name, a service under "module.name", and a name with no call left has no
    // entry. The comparator is spelled out because maps compare only with their own type.
    EXPECT_EQ(calls.running(),
              (std::map<std::string, std::size_t, std::less<>>{{"executelauncher", 2}, {"process.wait", 1}}));
    {
        // Set under the mutex, so that a handler between testing the flag and going to sleep
        // cannot miss the wakeup.
        std::lock_guard lock(mutex);
        released = true;
    }
    // All three handlers sleep on the same variable, so waking one would not do.
    changed.notify_all();
    for (int attempt = 0; attempt < 500 && pool.pending() != 0; ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Checked once no task is pending: a call's count must be gone by the time its task is.
    EXPECT_TRUE(calls.running().empty());
    // Three held calls and four quick ones, one script each.
    EXPECT_EQ(parse_scripts(outbox.drain(), names).size(), 7u);
}

// Letters are not limited to ASCII, as the Cyrillic name shows. The marks are "-", "/", ":" and
// "_"; an empty name and bytes that are not UTF-8 are refused.
TEST(EventNames, LettersDigitsAndFourMarks) {
    struct Case {
        std::string name;
        bool valid;
    } cases[] = {
        {"downloadProcent", true},
        {"ardovane://update-status", true},
        {"a_b-c/d:e", true},
        {"загрузка2", true},
        {"has space", false},
        {"dot.name", false},
        {"", false},
        {"semi;colon", false},
        {"\xff\xfe", false},
    };
    for (const auto& test : cases)
        EXPECT_EQ(is_valid_event_name(test.name), test.valid) << test.name;
}

// Listeners have run by the time emit returns, so seen needs no lock or wait. The second emit
// finds only the lasting listener, hence "always 2" without a "once 2".
TEST(EventChannelTest, NativeListenersRunBeforeThePageAndOnceListenersOnce) {
    Outbox outbox;
    EventChannel events(outbox, ChannelNames::random(), "ArdovaneLoader");
    std::vector<std::string> seen;
    events.listen_native("ping", [&](const Json& payload) { seen.push_back("always " + payload.dump()); });
    events.once_native("ping", [&](const Json& payload) { seen.push_back("once " + payload.dump()); });
    events.emit("ping", 1);
    events.emit("ping", 2);
    EXPECT_EQ(seen, (std::vector<std::string>{"always 1", "once 1", "always 2"}));
    EXPECT_EQ(outbox.drain().size(), 1u); // both page dispatches joined into one evaluation
}

// An action splits the scripts around it into separate items, so it runs after "b" and before "c".
TEST(OutboxTest, GathersAdjacentScriptsButKeepsActionsInPlace) {
    Outbox outbox;
    int wakeups = 0;
    outbox.set_wakeup([&] { ++wakeups; });
    outbox.push_script("a");
    outbox.push_script("b");
    outbox.push_action([] {});
    outbox.push_script("c");
    auto items = outbox.drain();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].scripts, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(static_cast<bool>(items[1].action));
    EXPECT_EQ(items[2].scripts, (std::vector<std::string>{"c"}));
    // Four pushes without a drain between them wake the receiver once, as a single drain takes
    // them all.
    EXPECT_EQ(wakeups, 1);
}

// One drain's text, run by a JavaScript engine on a stand-in page: a listener
// that throws and a dispatch function the page lacks are written to the
// console, and the answer queued after them still settles.
TEST(OutboxTest, AScriptThatThrowsDoesNotStopTheOnesAfterIt) {
    if (std::system("command -v node > /dev/null") != 0)
        GTEST_SKIP() << "node is not installed";
    Outbox outbox;
    EventChannel page(outbox, ChannelNames{"dispatch", "registry"}, "ArdovaneLoader");
    EventChannel gone(outbox, ChannelNames{"dispatch-gone", "registry"}, "ArdovaneLoader");
    page.emit_to_page("downloadProcent", 1);
    gone.emit_to_page("downloadProcent", 2);
    outbox.push_script(answer_script(7, "answered"));
    // If it were simply joined to the next text on one line, this comment would swallow what
    // follows.
    outbox.push_script("// a last line comment");
    auto items = outbox.drain();
    // No action lies between the pushes, so all four scripts are in items[0].
    ASSERT_EQ(items.size(), 1u);

    // A writable array, because mkstemp replaces the six X's in place with the name it chose.
    char path[] = "/tmp/ardovane-drain-XXXXXX";
    int descriptor = mkstemp(path);
    ASSERT_GE(descriptor, 0);
    // Errors are collected and printed in one line at the end, while the answer prints as it
    // settles. That fixes the order of the output: "settled answered" first, then the errors
    // joined by "|".
    std::string program = "var window = globalThis, errors = [];\n"
                          "console.error = function (e) { errors.push(String(e)); };\n"
                          "window.dispatch = function (e) { throw new Error('listener of ' + e.payload); };\n"
                          "window._7 = function (value) { console.log('settled ' + value); };\n" +
                          isolated_scripts(items[0].scripts) + "console.log(errors.join('|'));\n";
    ASSERT_EQ(write(descriptor, program.data(), program.size()), static_cast<ssize_t>(program.size()));
    close(descriptor);
    std::string output;
    // Standard error is merged in, so a syntax error that stops the whole program appears in the
    // failure message.
    if (FILE* node = popen(("node " + std::string(path) + " 2>&1").c_str(), "r")) {
        char buffer[4096];
        while (auto count = fread(buffer, 1, sizeof buffer, node))
            output.append(buffer, count);
        pclose(node);
    }
    // Only after pclose has waited for node, which opens the program by its path.
    unlink(path);
    // Only the start is compared, as the wording after "TypeError: " is the engine's own; the next
    // check asks just that it names the missing function.
    EXPECT_TRUE(output.starts_with("settled answered\nError: listener of 1|TypeError: ")) << output;
    EXPECT_NE(output.find("dispatch-gone"), std::string::npos) << output;
}

TEST(UuidTest, VersionFourHyphenated) {
    // The fixed "4" is the version digit, and the fourth group starts with 8, 9, a or b for the
    // variant. Upper-case digits do not match.
    static const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    auto first = random_uuid_v4();
    EXPECT_TRUE(std::regex_match(first, form)) << first;
    EXPECT_NE(first, random_uuid_v4());
}

} // namespace
