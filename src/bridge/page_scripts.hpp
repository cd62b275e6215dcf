#pragma once
// Every script text that goes into the page. The scripts themselves are the
// JavaScript files of scripts/ (see scripts/README.md), compiled in by the
// build; this is the one place that fills their placeholders. The answers and
// events are calls built here: of the page's callback "_<id>" and of the
// dispatch function that scripts/bridge.js defines.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/channel_names.hpp"
#include "bridge/json.hpp"

namespace ardovane {

// The script-message handlers the shell registers and the scripts post to.
inline constexpr std::string_view script_message_handler = "ardovane";
inline constexpr std::string_view console_message_handler = "ardovane_console";

// The page functions that take answers and events are this prefix and a
// callback id ("_123").
inline constexpr std::string_view callback_prefix = "_";

// The user scripts the shell adds to every document, top frame only, at
// document start, in this order: the message channel, the post function, the
// window metadata, and (only on the page origin) the bridge's entry point,
// event dispatch, listener registry, drag-region handling, console forwarding
// when `forward_console` is set, and the page-load notice.
std::vector<std::string> injected_scripts(const ChannelNames& names, std::string_view window_label,
                                          std::string_view page_origin, bool forward_console);

// Registry updates for the host "listen" and "unlisten" services: the entry
// `id` of event `name` calls the page callback `callback`.
std::string listen_script(std::string_view registry, std::string_view name, std::uint64_t id, std::uint32_t callback);
std::string unlisten_script(std::string_view registry, std::string_view name, std::uint64_t id);

// The call of the dispatch function with {event, windowLabel, payload}.
std::string dispatch_script(std::string_view dispatch, std::string_view name, std::string_view window_label,
                            const Json& payload);

// The script that hands `value` to the page callback `_<id>`, or writes the
// console warning when the page has no such function.
std::string answer_script(std::uint32_t callback, const Json& value);

// A line on the page's console, for a message the shell could not read.
std::string console_error_script(std::string_view text);

// One text that runs `scripts` in order, each in its own try block: a script
// that throws (a page listener, a dispatch function the page lacks) is written
// to the page's console, and the scripts after it still run.
std::string isolated_scripts(const std::vector<std::string>& scripts);

// The files of scripts/ as the build compiled them in (the unit that
// cmake/EmbedScripts.cmake generates), byte for byte.
struct ScriptFile {
    std::string_view name; // "bridge.js"
    std::string_view text;
};
std::span<const ScriptFile> script_files();

} // namespace ardovane
