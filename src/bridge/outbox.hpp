#pragma once
// The only way back to the main thread: a FIFO that any thread pushes into and
// the main thread drains in order.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace ardovane {

// It carries scripts for the page and actions that must run on the main thread
// (window operations).
class Outbox {
public:
    using Action = std::function<void()>;
    struct Item {
        std::vector<std::string> scripts; // evaluated in the page when `action` is empty
        Action action;
    };

    void push_script(std::string script);
    void push_action(Action action);

    // Called from the pushing thread whenever the queue goes from empty to
    // non-empty. The adapter uses it to schedule a drain on the main loop.
    void set_wakeup(std::function<void()> wakeup);

    // Main thread: everything queued so far, in order, with runs of adjacent
    // scripts gathered into one item, which the adapter evaluates as one text
    // (isolated_scripts) so that a burst costs one evaluation.
    std::vector<Item> drain();

private:
    std::mutex mutex_;
    std::vector<Item> items_;
    std::function<void()> wakeup_;
};

} // namespace ardovane
