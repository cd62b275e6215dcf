/*
 * Queues scripts and actions in one list, so their relative order survives. Pushers wake the main
 * thread only when the list was empty, and drain takes the whole list at once.
 */
#include "bridge/outbox.hpp"

namespace ardovane {

void Outbox::set_wakeup(std::function<void()> wakeup) {
    std::lock_guard lock(mutex_);
    wakeup_ = std::move(wakeup);
}

void Outbox::push_script(std::string script) {
    std::function<void()> wakeup;
    {
        std::lock_guard lock(mutex_);
        // Later pushes rely on the wakeup already sent, since one drain takes them too.
        if (items_.empty())
            wakeup = wakeup_;
        items_.push_back(Item{{std::move(script)}, {}});
    }
    // Called without the lock, so a wakeup that drains or pushes cannot deadlock.
    if (wakeup)
        wakeup();
}

void Outbox::push_action(Action action) {
    std::function<void()> wakeup;
    {
        std::lock_guard lock(mutex_);
        if (items_.empty())
            wakeup = wakeup_;
        items_.push_back(Item{{}, std::move(action)});
    }
    if (wakeup)
        wakeup();
}

std::vector<Outbox::Item> Outbox::drain() {
    std::vector<Item> taken;
    {
        std::lock_guard lock(mutex_);
        taken.swap(items_);
    }
    std::vector<Item> gathered;
    for (auto& item : taken) {
        // Script, script, action, script becomes three items: no script moves across an action.
        bool can_join = !item.action && !gathered.empty() && !gathered.back().action;
        if (can_join)
            gathered.back().scripts.push_back(std::move(item.scripts.front()));
        else
            gathered.push_back(std::move(item));
    }
    return gathered;
}

} // namespace ardovane
