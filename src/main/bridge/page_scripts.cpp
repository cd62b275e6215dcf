/*
 * Builds the JavaScript texts evaluated in the page: the call that delivers an answer to its
 * callback, and the joining of several scripts into one text.
 */
#include "main/bridge/page_scripts.hpp"

namespace ardovane {

namespace {

// Invalid UTF-8 in a string becomes the replacement character; the default handler would throw
// here.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

} // namespace

std::string answer_script(std::uint32_t callback, const Json& value) {
    auto name = "_" + std::to_string(callback);
    return "(function(){var f=window[\"" + name + "\"];if(typeof f===\"function\"){f(" + dump(value) +
           ")}else{console.warn(\"[ardovane] Couldn't find callback id " + std::to_string(callback) +
           ". This might happen when the page was reloaded while a call was running.\")}})()";
}

std::string isolated_scripts(const std::vector<std::string>& scripts) {
    std::size_t size = 0;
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
