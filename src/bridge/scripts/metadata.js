// The window metadata: the label of the one window. Added to every document,
// after post.js.

Object.defineProperty(window, "__ardovane_metadata", {
  value: Object.freeze({
    currentWindow: Object.freeze({ label: "@WINDOW_LABEL@" }),
    windows: Object.freeze([Object.freeze({ label: "@WINDOW_LABEL@" })])
  })
});
