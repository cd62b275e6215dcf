// The message channel: the one way a document's text reaches the shell's
// script-message handler. Added to every document (top frame, document start),
// first of the injected scripts.

Object.defineProperty(window, "__ardovane_channel", {
  value: Object.freeze({
    postMessage: function (text) { window.webkit.messageHandlers["@MESSAGE_HANDLER@"].postMessage(text); }
  })
});
