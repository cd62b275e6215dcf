// The post function: sends one message object as JSON text through the
// channel. Added to every document, after channel.js.

Object.defineProperty(window, "__ardovane_post", {
  value: function (message) { window.__ardovane_channel.postMessage(JSON.stringify(message)); }
});
