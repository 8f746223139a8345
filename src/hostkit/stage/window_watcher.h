#pragma once
// Reports the new windows of one application: the window manager's client list is
// compared with the one seen before at every change. Reports arrive on the executor
// given (the main executor); none arrive once the watcher is destroyed there.
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "hostkit/stage/window_access.h"
#include "platform/subscription.h"
#include "runtime/executor.h"

namespace orvo {

class WindowWatcher {
public:
    // Nothing without control of the desktop.
    static std::unique_ptr<WindowWatcher> make(std::shared_ptr<WindowAccess> access, std::int32_t pid,
                                               Executor main, std::function<void(AXWindow)> onWindow);
    ~WindowWatcher() { *alive_ = false; }
    WindowWatcher(const WindowWatcher&) = delete;
    WindowWatcher& operator=(const WindowWatcher&) = delete;

    std::int32_t pid() const { return pid_; }

private:
    WindowWatcher(std::shared_ptr<WindowAccess> access, std::int32_t pid, std::function<void(AXWindow)> onWindow);
    void listChanged();

    std::shared_ptr<WindowAccess> access_;
    std::int32_t pid_;
    std::function<void(AXWindow)> onWindow_;
    std::set<platform::WindowId> known_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // the callback may end the watcher
    platform::Subscription changes_;  // last: ends before the rest goes
};

}  // namespace orvo
