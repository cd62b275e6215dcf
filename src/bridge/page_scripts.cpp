/*
 * Builds script texts in two ways: files compiled into the program have their placeholders filled,
 * while answers, events and console lines are put together directly. Values enter as JSON text,
 * which JavaScript reads as literals, or as plain numbers, so page-supplied text stays data.
 * isolated_scripts then wraps a batch into one text for evaluation.
 */
#include "bridge/page_scripts.hpp"

#include <initializer_list>

namespace ardovane {

namespace {

// A JavaScript string literal.
std::string literal(std::string_view text) {
    // A JSON string is also a JavaScript string literal, with quotes and backslashes escaped.
    return json_text(Json(text));
}

// A file of scripts/ without the comment lines at its top, which are for the
// reader of the file and need not travel into the page.
std::string_view script_file(std::string_view name) {
    // Stays empty when no file has the name, so a misspelt name yields an empty script and no
    // error.
    std::string_view text;
    for (const ScriptFile& file : script_files())
        if (file.name == name)
            text = file.text;
    // Stops at the first line that does not begin with slashes. A file of comments alone, without
    // a final line break, ends up empty.
    while (text.starts_with("//")) {
        auto line_end = text.find('\n');
        text = line_end == std::string_view::npos ? std::string_view() : text.substr(line_end + 1);
    }
    return text;
}

// `text` is inserted as it stands, so a value meant as a string must already carry its quotes.
struct Value {
    std::string_view name;
    std::string text;
};

// Accepts capitals and underscores only, so an ordinary script string that happens to start with
// an at sign is left alone.
bool is_placeholder_name(std::string_view name) {
    if (name.empty())
        return false;
    for (char character : name)
        if (!(character >= 'A' && character <= 'Z') && character != '_')
            return false;
    return true;
}

// Puts the text of each value in place of its "@NAME@" string literal, quotes
// included. One pass, so that a value is never searched for placeholders.
std::string fill(std::string_view script, std::initializer_list<Value> values) {
    std::string text;
    text.reserve(script.size() + 256);
    std::size_t copied = 0;
    // With ID set to 7, f("@ID@",1) has `open` at 2 and `close` at 6. The name is the two
    // characters from 4, "f(" is copied, 7 is added, and `copied` moves to 8, giving f(7,1).
    for (auto open = script.find("\"@"); open != std::string_view::npos; open = script.find("\"@", open + 1)) {
        auto close = script.find("@\"", open + 2);
        if (close == std::string_view::npos)
            break;
        auto name = script.substr(open + 2, close - open - 2);
        // The search goes on one character after this quote, so a real placeholder further along
        // is still found.
        if (!is_placeholder_name(name))
            continue;
        for (const Value& value : values) {
            if (value.name != name)
                continue;
            text.append(script.substr(copied, open - copied));
            text += value.text;
            copied = close + 2;
            // Leaves `open` on the closing quote, so the next search starts right after the
            // placeholder. A name without a value stays in the script unchanged.
            open = close + 1;
            break;
        }
    }
    text.append(script.substr(copied));
    return text;
}

} // namespace

std::vector<std::string> injected_scripts(const ChannelNames& names, std::string_view window_label,
                                          std::string_view page_origin, bool forward_console) {
    std::string console_forwarding;
    // Filled on its own first, because the bridge script takes it as a value and inserted values
    // are not searched for placeholders. When forwarding is off, the empty text simply removes the
    // placeholder.
    if (forward_console)
        console_forwarding = fill(script_file("console.js"), {{"CONSOLE_HANDLER", literal(console_message_handler)}});
    return {
        fill(script_file("channel.js"), {{"MESSAGE_HANDLER", literal(script_message_handler)}}),
        std::string(script_file("post.js")),
        fill(script_file("metadata.js"), {{"WINDOW_LABEL", literal(window_label)}}),
        fill(script_file("bridge.js"), {{"PAGE_ORIGIN", literal(page_origin)},
                                        {"REGISTRY", literal(names.registry)},
                                        {"DISPATCH", literal(names.dispatch)},
                                        {"CALLBACK_PREFIX", literal(callback_prefix)},
                                        {"WINDOW_LABEL", literal(window_label)},
                                        {"CONSOLE_FORWARDING", console_forwarding}}),
    };
}

// The two ids go in as bare numbers and the names as string literals.
std::string listen_script(std::string_view registry, std::string_view name, std::uint64_t id, std::uint32_t callback) {
    return fill(script_file("listen.js"), {{"REGISTRY", literal(registry)},
                                           {"EVENT", literal(name)},
                                           {"LISTENER_ID", std::to_string(id)},
                                           {"CALLBACK", std::to_string(callback)}});
}

std::string unlisten_script(std::string_view registry, std::string_view name, std::uint64_t id) {
    return fill(script_file("unlisten.js"),
                {{"REGISTRY", literal(registry)}, {"EVENT", literal(name)}, {"LISTENER_ID", std::to_string(id)}});
}

std::string dispatch_script(std::string_view dispatch, std::string_view name, std::string_view window_label,
                            const Json& payload) {
    Json event_object = {{"event", name}, {"windowLabel", window_label}, {"payload", payload}};
    // The dispatch name is a UUID with dashes, so it needs the bracket form of property access.
    return "window[" + literal(dispatch) + "](" + json_text(event_object) + ")";
}

// For callback 7 the script looks up window["_7"] and calls it with the value. The lookup happens
// when the script runs, so a page reloaded in between gets a warning instead of an exception.
std::string answer_script(std::uint32_t callback, const Json& value) {
    auto name = std::string(callback_prefix) + std::to_string(callback);
    return "(function(){var f=window[\"" + name + "\"];if(typeof f===\"function\"){f(" + json_text(value) +
           ")}else{console.warn(\"[ardovane] Couldn't find callback id " + std::to_string(callback) +
           ". This might happen when the page was reloaded while a call was running.\")}})()";
}

std::string console_error_script(std::string_view text) {
    return "console.error(" + literal(text) + ")";
}

// Each script must parse on its own: the joined text is parsed as a whole before any try block can
// catch something.
std::string isolated_scripts(const std::vector<std::string>& scripts) {
    std::size_t size = 0;
    // The wrapper adds 33 characters to each script, so 40 is enough to avoid growing the string.
    for (const auto& script : scripts)
        size += script.size() + 40;
    std::string text;
    text.reserve(size);
    for (const auto& script : scripts) {
        text += "try{";
        text += script;
        // The line break ends a trailing line comment before the brace.
        text += "\n}catch(e){console.error(e)}\n";
    }
    return text;
}

} // namespace ardovane
