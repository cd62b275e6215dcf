// Page console lines travel to the shell's diagnostics when they are on: each
// console call also posts "<level>: <arguments>" to the console message
// handler. It goes into bridge.js (hence the indentation) only when the
// shell's diagnostics are on.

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
      window.webkit.messageHandlers["@CONSOLE_HANDLER@"].postMessage(level + ": " + parts.join(" "));
      return original.apply(console, arguments);
    };
  });
