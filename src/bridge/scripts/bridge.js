// The bridge's entry point and event channel, only in documents of the page
// origin; added last of the injected scripts.
//
// - __ardovane_ipc(message) posts a call: {cmd, callback, error, ...args},
//   with "__module" for a host service. The shell answers by calling the
//   page function "_" + callback or "_" + error (page/src/host/core.js).
// - The listener registry, under a random name: event name -> entries
//   {id, windowLabel, handler}, added by listen.js and removed by unlisten.js.
// - The dispatch function, under another random name, which the shell calls
//   with {event, windowLabel, payload}: every entry of that event whose
//   windowLabel is null or the event's gets the event object, with its id,
//   through the page function "_" + handler, newest entry first.
// - A left-button press on an element with data-ardovane-drag-region starts
//   a window drag (a double press asks to toggle maximizing).
// - console.js goes in at the CONSOLE_FORWARDING placeholder when the
//   shell's diagnostics are on.
// - Last, the page-load notice "__initialized" with the document's address.

(function () {
  var href = String(window.location.href);
  if (href !== "@PAGE_ORIGIN@" && href.indexOf("@PAGE_ORIGIN@" + "/") !== 0) return;

  Object.defineProperty(window, "__ardovane_ipc", {
    value: Object.freeze(function (message) { window.__ardovane_post(message); })
  });

  var registry = Object.create(null);
  Object.defineProperty(window, "@REGISTRY@", { value: registry });
  Object.defineProperty(window, "@DISPATCH@", {
    value: function (eventObject) {
      var entries = registry[eventObject.event];
      if (!entries) return;
      entries = entries.slice();
      for (var i = entries.length - 1; i >= 0; i--) {
        var entry = entries[i];
        if (entry.windowLabel === null || entry.windowLabel === eventObject.windowLabel) {
          eventObject.id = entry.id;
          var handler = window["@CALLBACK_PREFIX@" + entry.handler];
          if (typeof handler === "function") handler(eventObject);
        }
      }
    }
  });

  function callWindow(operation) {
    var ids = window.crypto.getRandomValues(new Uint32Array(2));
    window.__ardovane_ipc({ cmd: operation, __module: "window", label: "@WINDOW_LABEL@",
                            callback: ids[0], error: ids[1] });
  }
  document.addEventListener("mousedown", function (event) {
    var target = event.target;
    if (event.button !== 0 || !target || !target.hasAttribute) return;
    if (!target.hasAttribute("data-ardovane-drag-region")) return;
    event.preventDefault();
    callWindow(event.detail === 2 ? "toggle_maximize" : "start_dragging");
  });

  "@CONSOLE_FORWARDING@";

  window.__ardovane_ipc({ cmd: "__initialized", callback: 0, error: 0, url: href });
})();
