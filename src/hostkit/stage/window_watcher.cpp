/*
 * Finds new windows by comparing sets of window ids. make() records the ids present at the start
 * and then subscribes; each client list change takes a new set, and added ids owned by the watched
 * pid go to the callback.
 */
#include "hostkit/stage/window_watcher.h"

namespace orvo {

std::unique_ptr<WindowWatcher> WindowWatcher::make(std::shared_ptr<WindowAccess> access, std::int32_t pid,
                                                   Executor main, std::function<void(AXWindow)> onWindow) {
    if (!access->allowed()) return nullptr;
    // The change handler keeps a raw pointer to this object, whose address stays the same when the
    // unique_ptr is moved to the caller.
    std::unique_ptr<WindowWatcher> watcher(new WindowWatcher(access, pid, std::move(onWindow)));
    // The subscription ends with the watcher, and a report already posted is dropped then.
    watcher->changes_ = access->system().onChange(main, [w = watcher.get()](platform::WindowChange change) {
        if (change == platform::WindowChange::clientList) w->listChanged();
    });
    return watcher;
}

WindowWatcher::WindowWatcher(std::shared_ptr<WindowAccess> access, std::int32_t pid,
                             std::function<void(AXWindow)> onWindow)
    : access_(std::move(access)), pid_(pid), onWindow_(std::move(onWindow)) {
    for (auto id : access_->system().stacking()) known_.insert(id);
}

void WindowWatcher::listChanged() {
    std::set<platform::WindowId> now;
    for (auto id : access_->system().stacking()) now.insert(id);
    std::vector<platform::WindowId> added;
    for (auto id : now)
        if (!known_.contains(id)) added.push_back(id);
    // Replaced before the callbacks run, since one of them may destroy the watcher. Closed windows
    // drop out, so an id that returns later counts as new.
    known_ = std::move(now);
    // This local copy keeps the flag alive after the watcher is gone, so the loop can return
    // before it touches a member again.
    const auto alive = alive_;
    for (auto id : added) {
        auto d = access_->system().describe(id);
        if (d && d->pid == pid_) onWindow_(AXWindow(access_, id, pid_));
        if (!*alive) return;
    }
}

}  // namespace orvo
