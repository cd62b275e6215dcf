/*
 * Answers the page's requests for directories, files, events, the window and the process.
 * register_host_services binds each handler to a module and command, and the handlers that need it
 * share one read-only HostContext. A handler reads its arguments from the message, stops at the
 * first error and returns its text, and otherwise does the work and answers with a JSON value.
 * File commands pass their paths through authorize_paths before touching the disk, window
 * operations are queued on the outbox, and exit and relaunch end the process without answering.
 */
#include "host/services.hpp"

#include "bridge/event_channel.hpp"
#include "bridge/handler.hpp"
#include "bridge/json.hpp"
#include "bridge/outbox.hpp"
#include "host/arguments.hpp"
#include "host/file_ops.hpp"
#include "host/process.hpp"
#include "os/executable_path.hpp"

namespace ardovane::host {

namespace {

using Context = std::shared_ptr<const HostContext>;

constexpr std::string_view event_name_text =
    "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";

// Turns the result of an operation without a value into an answer: null for success, the error
// text unchanged for failure.
Answer done(std::expected<void, std::string> result) {
    if (!result)
        return std::unexpected(result.error());
    return Json(nullptr);
}

// ---- path, os -------------------------------------------------------------

Answer directory(const Context& context, BaseDirectory base) {
    // The lookup can fail, since a base directory may be unknown; the page then receives the error
    // text.
    auto text = directory_query(context->directories.location(base));
    if (!text)
        return std::unexpected(text.error());
    return Json(*text);
}

// ---- fs -------------------------------------------------------------------

// The path member, with ".." refused while the arguments are read.
Argument<std::string> path_argument(const Json& message, std::string_view command, std::string_view key) {
    auto path = string_argument(message, command, key);
    // Only a path that was read successfully is tested; an argument error passes through as it is.
    if (path && has_parent_component(*path))
        return std::unexpected(std::string(traversal_text));
    return path;
}

// The path members of a file operation and its optional base directory, read
// in order; a ".." in any path is refused here, before any scope check.
struct PathArguments {
    // Kept in the order of the requested keys. authorize_paths preserves that order, so callers
    // can pick results by index.
    std::vector<std::string> paths;
    std::optional<BaseDirectory> base;
};

std::expected<PathArguments, std::string> path_arguments(const Json& message, std::string_view command,
                                                         std::initializer_list<std::string_view> keys) {
    PathArguments arguments;
    // The first bad path ends the reading, so with two faulty paths the page hears about the
    // earlier key. The base is read after all paths.
    for (auto key : keys) {
        auto path = path_argument(message, command, key);
        if (!path)
            return std::unexpected(path.error());
        arguments.paths.push_back(std::move(*path));
    }
    auto base = optional_base_argument(message, command, "base");
    if (!base)
        return std::unexpected(base.error());
    arguments.base = *base;
    return arguments;
}

// Every path resolved against the base directory and checked against the scope.
std::expected<std::vector<std::string>, std::string> authorize_paths(const Context& context,
                                                                     const PathArguments& arguments) {
    std::vector<std::string> resolved;
    for (const auto& path : arguments.paths) {
        // One refused path refuses the whole request, so a rename cannot go ahead with only one of
        // its ends inside the scope.
        auto authorized = authorize_path(path, arguments.base, context->directories, context->scope);
        if (!authorized)
            return std::unexpected(authorized.error());
        // What is kept is the resolved path, not the canonical form used for matching, and the
        // file operation receives exactly this text.
        resolved.push_back(std::move(*authorized));
    }
    return resolved;
}

Answer create_dir_service(const Context& context, const Json& message) {
    constexpr std::string_view command = "create_dir";
    auto arguments = path_arguments(message, command, {"path"});
    if (!arguments)
        return std::unexpected(arguments.error());
    // Read before the scope check, so a malformed flag is reported even when the path would be
    // refused as well.
    auto recursive = optional_bool_argument(message, command, "recursive");
    if (!recursive)
        return std::unexpected(recursive.error());
    auto resolved = authorize_paths(context, *arguments);
    if (!resolved)
        return std::unexpected(resolved.error());
    // Without the "recursive" member the value is false. Index 0 exists because one key was asked
    // for and authorize_paths succeeded.
    return done(create_dir((*resolved)[0], recursive->value_or(false)));
}

Answer remove_file_service(const Context& context, const Json& message) {
    auto arguments = path_arguments(message, "remove_file", {"path"});
    if (!arguments)
        return std::unexpected(arguments.error());
    auto resolved = authorize_paths(context, *arguments);
    if (!resolved)
        return std::unexpected(resolved.error());
    return done(remove_file((*resolved)[0]));
}

Answer rename_file_service(const Context& context, const Json& message) {
    auto arguments = path_arguments(message, "rename_file", {"oldPath", "newPath"});
    if (!arguments)
        return std::unexpected(arguments.error());
    auto resolved = authorize_paths(context, *arguments);
    if (!resolved)
        return std::unexpected(resolved.error());
    // Index 0 is "oldPath" and index 1 "newPath", following the key list above; swapping the keys
    // would reverse the rename.
    return done(rename_file((*resolved)[0], (*resolved)[1]));
}

// ---- event ----------------------------------------------------------------

Argument<std::string> event_argument(const Json& message, std::string_view command) {
    auto name = string_argument(message, command, "event");
    // The name is tested only once it has been read as a string. listen, unlisten and emit all
    // come through here, so they accept the same set of names.
    if (name && !is_valid_event_name(*name))
        return std::unexpected(std::string(event_name_text));
    return name;
}

Answer listen_service(const Json& message, CallContext& call) {
    auto name = event_argument(message, "listen");
    if (!name)
        return std::unexpected(name.error());
    auto handler = u32_argument(message, "listen", "handler");
    if (!handler)
        return std::unexpected(handler.error());
    // The answer carries the value listen_page returns for this registration.
    return Json(call.events.listen_page(*name, *handler));
}

Answer unlisten_service(const Json& message, CallContext& call) {
    auto name = event_argument(message, "unlisten");
    if (!name)
        return std::unexpected(name.error());
    auto id = u64_argument(message, "unlisten", "eventId");
    if (!id)
        return std::unexpected(id.error());
    // Both the name and the id are handed on, and the answer is null whatever unlisten_page finds.
    call.events.unlisten_page(*name, *id);
    return Json(nullptr);
}

// Native listeners first, then the page. An event aimed at another window's
// label still reaches the shell's listeners, but no page: this shell has only
// the one window.
Answer emit_service(const Context& context, const Json& message, CallContext& call) {
    auto name = event_argument(message, "emit");
    if (!name)
        return std::unexpected(name.error());
    auto target = optional_string_argument(message, "emit", "target");
    if (!target)
        return std::unexpected(target.error());
    // A message that is not an object, or has no "payload" member, emits null instead of failing.
    auto payload = message.is_object() && message.contains("payload") ? message["payload"] : Json(nullptr);
    // With the window label "main", a missing target or "main" takes the full emit, while "other"
    // takes emit_native. The first test guards the dereference in the second.
    if (*target && **target != context->window_label)
        call.events.emit_native(*name, payload);
    else
        call.events.emit(*name, payload);
    return Json(nullptr);
}

// ---- window ---------------------------------------------------------------

Answer window_service(const Context& context, std::string_view operation, void (WindowControl::*method)(),
                      const Json& message, CallContext& call) {
    auto label = string_argument(message, operation, "label");
    if (!label)
        return std::unexpected(label.error());
    // The label is compared before anything else is decided, so even an operation that does
    // nothing fails for an unknown window.
    if (*label != context->window_label)
        return std::unexpected("window not found: " + *label);
    // An operation without a method, or a context without a window, succeeds with null and queues
    // nothing.
    if (method == nullptr || context->window == nullptr)
        return Json(nullptr);
    // The window may be touched on the main thread only, so the call is queued and the answer does
    // not wait for it. The action holds its own reference to the context, which stays alive until
    // the action has run.
    call.outbox.push_action([context, method] { (context->window->*method)(); });
    return Json(nullptr);
}

// Returns a member pointer, so one window_service can run every operation. A newly permitted
// operation needs a branch here, or it will be answered with null and do nothing.
void (WindowControl::*window_method(std::string_view operation))() {
    if (operation == "center")
        return &WindowControl::center;
    if (operation == "show")
        return &WindowControl::show;
    if (operation == "hide")
        return &WindowControl::hide;
    if (operation == "close")
        return &WindowControl::close;
    if (operation == "set_focus")
        return &WindowControl::focus;
    return nullptr; // "create" and "print": the one window exists and there is nothing to print
}

// ---- process --------------------------------------------------------------

Answer exit_service(const Json& message) {
    auto code = optional_i32_argument(message, "exit", "code");
    if (!code)
        return std::unexpected(code.error());
    // exit_process does not return, so this path produces no answer. A missing code means 0, and a
    // waiting parent sees only the low eight bits: 256 arrives as 0.
    exit_process(code->value_or(0));
}

} // namespace

std::string refused_window_operation_text(std::string_view operation) {
    return "window operation `" + std::string(operation) + "` is not permitted";
}

HostContext capture_host_context(const Environment& environment, WindowControl* window, std::string window_label) {
    HostContext context;
    context.directories = BaseDirectories::resolve(environment);
    // Must follow the line above, as the scope is built from the resolved directories.
    context.scope = Scope::from_directories(context.directories);
    context.appimage = environment.variable("APPIMAGE");
    // Empty means unknown, which relaunch_program treats as no executable.
    context.executable_path = os::executable_path().value_or("");
    // The context borrows the window and does not delete it, so the window has to outlive the
    // queued actions that use it.
    context.window = window;
    context.window_label = std::move(window_label);
    return context;
}

HostContext capture_host_context(WindowControl* window, std::string window_label) {
    return capture_host_context(Environment::process(), window, std::move(window_label));
}

void register_host_services(ServiceTable& table, std::shared_ptr<const HostContext> context) {
    // Each handler that uses the context captures the shared pointer by value and so keeps it
    // alive for as long as the table holds the handler.
    table.add("os", "os_type", [](const Json&, CallContext&) -> Answer { return Json("Linux"); });
    table.add("path", "home_dir",
              [context](const Json&, CallContext&) { return directory(context, BaseDirectory::Home); });
    table.add("path", "data_dir",
              [context](const Json&, CallContext&) { return directory(context, BaseDirectory::Data); });

    table.add("fs", "create_dir",
              [context](const Json& message, CallContext&) { return create_dir_service(context, message); });
    table.add("fs", "remove_file",
              [context](const Json& message, CallContext&) { return remove_file_service(context, message); });
    table.add("fs", "rename_file",
              [context](const Json& message, CallContext&) { return rename_file_service(context, message); });

    table.add("event", "listen", listen_service);
    table.add("event", "unlisten", unlisten_service);
    table.add("event", "emit",
              [context](const Json& message, CallContext& call) { return emit_service(context, message, call); });

    // The method is looked up once, at registration. The captured operation is a view of a string
    // literal and stays valid for the life of the program.
    for (auto operation : permitted_window_operations) {
        auto method = window_method(operation);
        table.add("window", std::string(operation),
                  [context, operation, method](const Json& message, CallContext& call) {
                      return window_service(context, operation, method, message, call);
                  });
    }
    // These names get handlers of their own, so "maximize" answers "window operation `maximize` is
    // not permitted".
    for (auto operation : refused_window_operations)
        table.add("window", std::string(operation), [operation](const Json&, CallContext&) -> Answer {
            return std::unexpected(refused_window_operation_text(operation));
        });

    table.add("process", "exit", [](const Json& message, CallContext&) { return exit_service(message); });
    table.add("process", "relaunch", [context](const Json&, CallContext&) -> Answer {
        // Does not return, which is why the handler has no answer to give. With neither an
        // AppImage nor an executable path known, the process ends without starting anything.
        relaunch(relaunch_program(context->appimage, context->executable_path));
    });
}

} // namespace ardovane::host
