/*
 * Drives the registered host services the way a page's messages would and compares their answers,
 * error texts and side effects. A call adds the module and command to the arguments, finds the
 * handler in the service table and runs it with a context that holds the event channel and the
 * outbox. Handlers answer at once, but page scripts and window actions only queue in the outbox,
 * so the tests drain it to see them. File commands work on a real temporary home, while the window
 * is a recorder.
 */
#include "host/services.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>

#include "bridge/channel_names.hpp"
#include "bridge/event_channel.hpp"
#include "bridge/handler.hpp"
#include "bridge/json.hpp"
#include "bridge/outbox.hpp"
#include "host/temp_tree.hpp"

namespace ardovane::host {
namespace {

using testing::TempTree;
namespace fs = std::filesystem;

// Stands in for the real window and keeps the order of calls, so a test can tell both that an
// operation ran and when.
struct RecordingWindow : WindowControl {
    std::vector<std::string> calls;
    void show() override { calls.push_back("show"); }
    void focus() override { calls.push_back("focus"); }
    void hide() override { calls.push_back("hide"); }
    void close() override { calls.push_back("close"); }
    void center() override { calls.push_back("center"); }
};

// The service table of a context whose home is a temp directory, driven the
// way the router drives it: a handler, the whole message, a call context.
class HostServices : public ::testing::Test {
protected:
    // Creates the home first, because the environment copies its path. HOME is the only variable
    // set, so the other directories fall back to their defaults below it. The lookup holds its own
    // copy of the map, which is a local of this constructor.
    HostServices() : events(outbox, ChannelNames{"dispatch-name", "registry-name"}, "ArdovaneLoader") {
        home = tree.directory("home/user");
        std::map<std::string, std::string> variables = {{"HOME", home}};
        Environment environment{[variables](std::string_view name) -> std::optional<std::string> {
                                    auto found = variables.find(std::string(name));
                                    if (found == variables.end())
                                        return std::nullopt;
                                    return found->second;
                                },
                                [] { return std::optional<std::string>(); }};
        // The context receives a pointer to the window member, which must outlive the handlers.
        // The window is declared before the table and is therefore destroyed after it.
        register_host_services(
            table, std::make_shared<const HostContext>(capture_host_context(environment, &window, "ArdovaneLoader")));
    }

    // Builds the whole message: call("os", "os_type") sends {"__module": "os", "cmd": "os_type"}.
    // An unknown command becomes an error answer here, so a test fails with a readable text
    // instead of dereferencing null.
    Answer call(std::string module, std::string cmd, Json arguments = Json::object()) {
        arguments["__module"] = module;
        arguments["cmd"] = cmd;
        const ServiceHandler* handler = table.find(module, cmd);
        if (handler == nullptr)
            return std::unexpected("no handler " + module + "." + cmd);
        CallContext context{events, outbox};
        return (*handler)(arguments, context);
    }

    // Marks an unexpected success in the text, so comparing it with an error fails and shows the
    // value that was returned.
    std::string error_of(const Answer& answer) { return answer ? "success: " + answer->dump() : answer.error(); }

    // Empties the outbox, so a later call returns only what was queued in between. A queued action
    // appears as "<action>", which means an empty result proves that neither scripts nor actions
    // were waiting.
    std::string drained_scripts() {
        std::string scripts;
        for (auto& item : outbox.drain()) {
            if (item.action)
                scripts += "<action>";
            for (const auto& script : item.scripts)
                scripts += script;
        }
        return scripts;
    }

    TempTree tree;
    std::string home;
    RecordingWindow window;
    // Declared before events, which is constructed with it.
    Outbox outbox;
    EventChannel events;
    ServiceTable table;
};

TEST_F(HostServices, OsTypeAndDirectories) {
    EXPECT_EQ(call("os", "os_type"), Answer(Json("Linux")));
    // Directory answers end in a separator, so a page can append a name directly.
    EXPECT_EQ(call("path", "home_dir"), Answer(Json(home + "/")));
    EXPECT_EQ(call("path", "data_dir"), Answer(Json(home + "/.local/share/")));
}

// The fixture creates only home/user, so .config and Ardovane are missing too and "recursive" has
// to create them along the way.
TEST_F(HostServices, CreateDirWithAppBaseMakesTheApplicationDirectory) {
    auto answer = call("fs", "create_dir", {{"path", "java"}, {"base", "App"}, {"recursive", true}});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, Json(nullptr));
    EXPECT_TRUE(fs::is_directory(home + "/.config/Ardovane/java"));
}

// The parent "minecraft" does not exist, so a plain create fails with error 2 and the text says it
// was not recursive. The repeated recursive call shows that an existing directory is no error and
// that a null base counts as no base.
TEST_F(HostServices, CreateDirIsNotRecursiveByDefault) {
    auto path = home + "/minecraft/Ardovane";
    EXPECT_EQ(error_of(call("fs", "create_dir", {{"path", path}})),
              "path: " + path + " (non recursive): No such file or directory (os error 2)");
    EXPECT_TRUE(call("fs", "create_dir", {{"path", path}, {"recursive", true}}).has_value());
    EXPECT_TRUE(call("fs", "create_dir", {{"path", path}, {"base", nullptr}, {"recursive", true}}).has_value());
}

// A relative path is joined to the home before use, and errors quote the joined path instead of
// the one passed. Removing the same file twice shows both outcomes, as the second attempt finds
// nothing.
TEST_F(HostServices, RemoveAndRenameWorkOnTheResolvedPaths) {
    tree.file("home/user/minecraft/java.zip");
    EXPECT_TRUE(call("fs", "remove_file", {{"path", "minecraft/java.zip"}, {"base", "Home"}}).has_value());
    EXPECT_FALSE(fs::exists(home + "/minecraft/java.zip"));
    EXPECT_EQ(error_of(call("fs", "remove_file", {{"path", "minecraft/java.zip"}, {"base", "Home"}})),
              "path: " + home + "/minecraft/java.zip: No such file or directory (os error 2)");

    auto jar = tree.file("home/user/minecraft/Launcher.jar", "jar");
    // Renaming a file onto itself succeeds and must leave its content alone.
    EXPECT_TRUE(call("fs", "rename_file", {{"oldPath", jar}, {"newPath", jar}}).has_value());
    EXPECT_EQ(testing::read_text(jar), "jar");
    EXPECT_EQ(error_of(call("fs", "rename_file",
                            {{"oldPath", "minecraft/none.jar"}, {"newPath", "minecraft/x.jar"}, {"base", "Home"}})),
              "old: " + home + "/minecraft/none.jar, new: " + home +
                  "/minecraft/x.jar: No such file or directory (os error 2)");
}

// A command with arguments that must be refused, and the exact error expected.
struct RefusalCase {
    std::string name;
    std::string cmd;
    Json arguments;
    std::string text; // "<home>" stands for the home directory
};

class HostServiceRefusals : public HostServices, public ::testing::WithParamInterface<RefusalCase> {};

// The home directory exists only once the fixture is built, after the table, so the marker is
// filled in here. In the arguments it is replaced only at the start of a string value: "<home>/x"
// becomes the home path followed by "/x". Other values, such as the number 5, stay untouched.
TEST_P(HostServiceRefusals, AnswerTheExactText) {
    auto text = GetParam().text;
    if (auto at = text.find("<home>"); at != std::string::npos)
        text.replace(at, 6, home);
    // A copy, because the parameter is const and the loop below rewrites values in place.
    auto arguments = GetParam().arguments;
    for (auto& [key, value] : arguments.items())
        if (value.is_string() && value.get<std::string>().starts_with("<home>"))
            value = home + value.get<std::string>().substr(6);
    EXPECT_EQ(error_of(call("fs", GetParam().cmd, arguments)), text);
}

// The rows also fix which error wins when several apply. A wrong type or a missing key names the
// argument and the command. In "traversal_before_base" the unknown base "Cache" goes unreported
// because the path is read first. The two "outside" rename rows show that both paths must lie
// within the scope, each with the other path acceptable or not yet reached.
INSTANTIATE_TEST_SUITE_P(
    Arguments, HostServiceRefusals,
    ::testing::Values(
        RefusalCase{"missing_path", "create_dir", Json::object(),
                    "invalid args `path` for command `create_dir`: command create_dir missing required key path"},
        RefusalCase{"path_not_a_string",
                    "remove_file",
                    {{"path", 5}},
                    "invalid args `path` for command `remove_file`: invalid type: integer `5`, expected a string"},
        RefusalCase{"recursive_not_a_boolean",
                    "create_dir",
                    {{"path", "<home>/x"}, {"recursive", "yes"}},
                    "invalid args `recursive` for command `create_dir`: invalid type: string `yes`, expected a "
                    "boolean"},
        RefusalCase{"unknown_base",
                    "remove_file",
                    {{"path", "x"}, {"base", "Cache"}},
                    "invalid args `base` for command `remove_file`: unknown variant `Cache`, expected one of "
                    "`Home`, `Data`, `App`"},
        RefusalCase{"missing_new_path",
                    "rename_file",
                    {{"oldPath", "<home>/a"}},
                    "invalid args `newPath` for command `rename_file`: command rename_file missing required key "
                    "newPath"},
        // ".." is refused while the arguments are read, before the other
        // path's scope check.
        RefusalCase{"traversal_before_scope",
                    "rename_file",
                    {{"oldPath", "/etc/passwd"}, {"newPath", "a/../b"}},
                    "cannot traverse directory, rewrite the path without the use of `../`"},
        RefusalCase{"traversal_before_base",
                    "create_dir",
                    {{"path", "../x"}, {"base", "Cache"}},
                    "cannot traverse directory, rewrite the path without the use of `../`"},
        RefusalCase{"old_path_outside",
                    "rename_file",
                    {{"oldPath", "/etc/passwd"}, {"newPath", "<home>/p"}},
                    "path not allowed on the configured scope: /etc/passwd"},
        RefusalCase{"new_path_outside",
                    "rename_file",
                    {{"oldPath", "<home>/p"}, {"newPath", "/tmp/p"}},
                    "path not allowed on the configured scope: /tmp/p"},
        RefusalCase{"home_itself",
                    "create_dir",
                    {{"path", "<home>"}, {"recursive", true}},
                    "path not allowed on the configured scope: <home>"}),
    [](const auto& info) { return info.param.name; });

// Refused requests must leave the page untouched, so the outbox is checked as empty before the
// first valid listen. The space in "bad name" and the dot in "a.b" are outside the permitted
// characters; "ok" passes that check and then fails on its handler.
TEST_F(HostServices, ListenChecksTheNameAndRegistersInThePage) {
    const std::string name_text = "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";
    EXPECT_EQ(error_of(call("event", "listen", {{"event", "bad name"}, {"handler", 7}})), name_text);
    EXPECT_EQ(error_of(call("event", "listen", {{"event", "a.b"}, {"handler", 7}})), name_text);
    EXPECT_EQ(error_of(call("event", "listen", {{"event", "ok"}, {"handler", -1}})),
              "invalid args `handler` for command `listen`: invalid value: integer `-1`, expected u32");
    EXPECT_EQ(drained_scripts(), "");

    // 4000000000 is above the signed 32-bit maximum of 2147483647 but below the unsigned one of
    // 4294967295, so it must reach the script without turning negative.
    auto id = call("event", "listen", {{"event", "downloadProcent"}, {"handler", 4000000000u}});
    ASSERT_TRUE(id.has_value()) << id.error();
    ASSERT_TRUE(id->is_number_unsigned());
    auto script = drained_scripts();
    EXPECT_NE(script.find("registry-name"), std::string::npos) << script;
    EXPECT_NE(script.find("\"downloadProcent\""), std::string::npos) << script;
    EXPECT_NE(script.find("4000000000"), std::string::npos) << script;

    // Uses the id that listen returned. The script queued for the page must compare against that
    // same id.
    EXPECT_EQ(call("event", "unlisten", {{"event", "downloadProcent"}, {"eventId", *id}}), Answer(Json(nullptr)));
    script = drained_scripts();
    EXPECT_NE(script.find("===" + id->dump()), std::string::npos) << script;
}

// The listener drains the outbox while it runs and records what it found. Nothing after "queued "
// means the page's script had not been queued yet; it appears only in the drain after emit
// returns.
TEST_F(HostServices, EmitRunsNativeListenersBeforeThePage) {
    std::vector<std::string> seen;
    events.listen_native("ardovane://update", [&](const Json& payload) {
        seen.push_back("native " + payload.dump() + " queued " + drained_scripts());
    });
    EXPECT_EQ(call("event", "emit", {{"event", "ardovane://update"}, {"payload", {{"a", 1}}}}), Answer(Json(nullptr)));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "native {\"a\":1} queued ");
    auto script = drained_scripts();
    EXPECT_NE(script.find("dispatch-name"), std::string::npos) << script;
    EXPECT_NE(script.find("\"payload\":{\"a\":1}"), std::string::npos) << script;

    // An event without a payload reaches native listeners as null. Eleven characters are exactly
    // "native null", leaving out the queue part checked above.
    EXPECT_EQ(call("event", "emit", {{"event", "ardovane://update"}}), Answer(Json(nullptr)));
    EXPECT_EQ(seen.back().substr(0, 11), "native null");
    EXPECT_EQ(error_of(call("event", "emit", {{"event", "no spaces"}})),
              "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
}

// The answer comes back before the window is touched: each permitted call only queues an action,
// and the recorder stays empty until the test runs those actions itself, as the main thread would.
// The recorded order must match the order of the calls, with set_focus arriving as focus.
TEST_F(HostServices, PermittedWindowOperationsRunOnTheMainThreadAction) {
    for (auto operation : {"show", "set_focus", "hide", "center", "close"})
        EXPECT_EQ(call("window", operation, {{"label", "ArdovaneLoader"}}), Answer(Json(nullptr))) << operation;
    EXPECT_TRUE(window.calls.empty()) << "ran before the main thread drained the outbox";
    for (auto& item : outbox.drain()) {
        ASSERT_TRUE(item.action);
        item.action();
    }
    EXPECT_EQ(window.calls, (std::vector<std::string>{"show", "focus", "hide", "center", "close"}));
    EXPECT_EQ(call("window", "create", {{"label", "ArdovaneLoader"}}), Answer(Json(nullptr)));
    EXPECT_EQ(call("window", "print", {{"label", "ArdovaneLoader"}}), Answer(Json(nullptr)));
    // A label other than the one given to the host context is refused, even for a permitted
    // operation.
    EXPECT_FALSE(call("window", "show", {{"label", "Other"}}).has_value());
}

// Goes through the service's own list of refused operations, so a new entry there is covered
// without a change here. A refusal must name the operation and queue neither a script nor an
// action.
TEST_F(HostServices, EveryOtherWindowOperationIsRefusedByName) {
    for (auto operation : refused_window_operations) {
        auto answer = call("window", std::string(operation), {{"label", "ArdovaneLoader"}, {"value", false}});
        ASSERT_FALSE(answer.has_value()) << operation;
        EXPECT_NE(answer.error().find(std::string(operation)), std::string::npos) << answer.error();
    }
    EXPECT_EQ(error_of(call("window", "set_decorations", {{"label", "ArdovaneLoader"}, {"value", false}})),
              "window operation `set_decorations` is not permitted");
    EXPECT_EQ(drained_scripts(), "");
    EXPECT_TRUE(window.calls.empty());
}

// These calls run in the test process itself, without a fork, so an accepted status would end the
// whole test run. The string "3" must not be converted. 4294967296 is 2 to the power of 32, whose
// low 32 bits are zero; cutting it down would turn it into a successful exit.
TEST_F(HostServices, ExitRefusesAStatusThatIsNoI32) {
    EXPECT_EQ(error_of(call("process", "exit", {{"code", "3"}})),
              "invalid args `code` for command `exit`: invalid type: string `3`, expected i32");
    EXPECT_EQ(error_of(call("process", "exit", {{"code", 4294967296}})),
              "invalid args `code` for command `exit`: invalid value: integer `4294967296`, expected i32");
}

} // namespace
} // namespace ardovane::host
