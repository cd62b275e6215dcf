#pragma once
// The window operations the page may ask for. The adapter implements them on
// the main thread; host services reach them only through an outbox action.

namespace ardovane::host {

struct WindowControl {
    virtual void show() = 0;
    virtual void focus() = 0;
    virtual void hide() = 0;
    virtual void close() = 0;
    virtual void center() = 0;
    virtual ~WindowControl() = default;
};

} // namespace ardovane::host
