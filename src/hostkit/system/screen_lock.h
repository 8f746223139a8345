#pragma once
// Whether the user's screen is locked, and the lock and unlock notifications.
#include <functional>
#include <memory>

#include "platform/session_lock.h"
#include "runtime/executor.h"

namespace orvo {

class ScreenLock {
public:
    explicit ScreenLock(std::shared_ptr<platform::SessionLock> lock) : lock_(std::move(lock)) {}

    // False whenever the platform cannot tell.
    bool isLocked() const { return lock_->isLocked(); }

    // The two handlers run on the executor (the main executor), one for each lock and
    // each unlock, until the subscription ends.
    platform::Subscription observe(Executor executor, std::function<void()> onLocked,
                                   std::function<void()> onUnlocked) const;

private:
    std::shared_ptr<platform::SessionLock> lock_;
};

}  // namespace orvo
