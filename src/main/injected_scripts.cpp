/*
 * Turns JavaScript templates into the page's half of the bridge by filling their @NAME@ markers
 * with JSON literals. A page message passes from __ardovane_ipc through __ardovane_post and
 * __ardovane_channel to WebKit's message handler, so the channel and post scripts must run before
 * the bridge script. In the other direction the dispatch function looks up an event's listeners in
 * the registry object, both under property names taken from ChannelNames.
 */
#include "main/injected_scripts.hpp"

#include "main/bridge/json.hpp"

namespace ardovane {

namespace {

// The result carries its own quotes and escapes, so the templates write markers bare: the label
// ArdovaneLoader goes in as "ArdovaneLoader" with the quotes.
std::string json_text(std::string_view text) { return Json(text).dump(); }

// `from` must not be empty: an empty string is found at each position, and the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // The search resumes behind the inserted text, so a replacement that contains `from` is not
    // expanded again.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A property defined without `writable` or `configurable` can be neither reassigned nor deleted,
// and the freeze does the same for postMessage.
constexpr std::string_view channel_script = R"js(
Object.defineProperty(window, "__ardovane_channel", {
  value: Object.freeze({
    postMessage: function (text) { window.webkit.messageHandlers[@HANDLER@].postMessage(text); }
  })
});
)js";

// The message must go out as a string: the shell's on_script_message drops a value of another
// type.
constexpr std::string_view post_script = R"js(
Object.defineProperty(window, "__ardovane_post", {
  value: function (message) { window.__ardovane_channel.postMessage(JSON.stringify(message)); }
});
)js";

constexpr std::string_view metadata_script = R"js(
Object.defineProperty(window, "__ardovane_metadata", {
  value: Object.freeze({
    currentWindow: Object.freeze({ label: @LABEL@ }),
    windows: Object.freeze([Object.freeze({ label: @LABEL@ })])
  })
});
)js";

// Only for documents of the page origin.
constexpr std::string_view bridge_script = R"js(
(function () {
  var href = String(window.location.href);
  if (href !== @ORIGIN@ && href.indexOf(@ORIGIN@ + "/") !== 0) return;

  Object.defineProperty(window, "__ardovane_ipc", {
    value: Object.freeze(function (message) { window.__ardovane_post(message); })
  });

  var registry = Object.create(null);
  Object.defineProperty(window, @REGISTRY@, { value: registry });
  Object.defineProperty(window, @DISPATCH@, {
    value: function (eventObject) {
      var entries = registry[eventObject.event];
      if (!entries) return;
      entries = entries.slice();
      for (var i = entries.length - 1; i >= 0; i--) {
        var entry = entries[i];
        if (entry.windowLabel === null || entry.windowLabel === eventObject.windowLabel) {
          eventObject.id = entry.id;
          var handler = window["_" + entry.handler];
          if (typeof handler === "function") handler(eventObject);
        }
      }
    }
  });

  function callWindow(operation) {
    var ids = window.crypto.getRandomValues(new Uint32Array(2));
    window.__ardovane_ipc({ cmd: operation, __module: "window", label: @LABEL@,
                            callback: ids[0], error: ids[1] });
  }
  document.addEventListener("mousedown", function (event) {
    var target = event.target;
    if (event.button !== 0 || !target || !target.hasAttribute) return;
    if (!target.hasAttribute(@DRAG@)) return;
    event.preventDefault();
    callWindow(event.detail === 2 ? "toggle_maximize" : "start_dragging");
  });

  @CONSOLE@

  window.__ardovane_ipc({ cmd: "__initialized", callback: 0, error: 0, url: href });
})();
)js";

// Page console lines travel to the shell's diagnostics when they are on.
constexpr std::string_view console_forwarding = R"js(
  ["log", "info", "warn", "error", "debug"].forEach(function (level) {
    var original = console[level];
    console[level] = function () {
      var parts = [];
      for (var i = 0; i < arguments.length; i++) {
        var value = arguments[i];
        try { parts.push(typeof value === "string" ? value
                         : value instanceof Error ? String(value) : JSON.stringify(value)); }
        catch (e) { parts.push(String(value)); }
      }
      window.webkit.messageHandlers[@CONSOLE_HANDLER@].postMessage(level + ": " + parts.join(" "));
      return original.apply(console, arguments);
    };
  });
)js";

} // namespace

// The caller injects the scripts in vector order. `page_origin` must come without a trailing "/",
// because the bridge script compares against the origin itself and the origin plus "/".
std::vector<std::string> injected_scripts(const ChannelNames& names, const std::string& window_label,
                                          std::string_view page_origin, bool forward_console) {
    // Fills the forwarding code's own marker before that code goes into the bridge script.
    auto fill_console = [&] {
        return replace_all(std::string(console_forwarding), "@CONSOLE_HANDLER@", json_text(console_message_handler));
    };
    // The replacements run one after another over the same text, so a value put in early must not
    // contain a marker that is handled later.
    auto fill = [&](std::string_view source) {
        std::string text(source);
        text = replace_all(text, "@HANDLER@", json_text(script_message_handler));
        text = replace_all(text, "@LABEL@", json_text(window_label));
        text = replace_all(text, "@ORIGIN@", json_text(page_origin));
        text = replace_all(text, "@REGISTRY@", json_text(names.registry));
        text = replace_all(text, "@DISPATCH@", json_text(names.dispatch));
        text = replace_all(text, "@DRAG@", json_text("data-ardovane-drag-region"));
        // With forwarding on, the console message handler must be registered too, or the page's
        // console calls would throw. Otherwise the marker vanishes and the console stays as it is.
        text = replace_all(text, "@CONSOLE@", forward_console ? fill_console() : "");
        return text;
    };
    // A template passes through all replacements; markers it lacks are simply not found.
    return {fill(channel_script), fill(post_script), fill(metadata_script), fill(bridge_script)};
}

} // namespace ardovane
