/*
 * Turns the platform's single lock-state callback into two handlers: true runs the lock handler,
 * false the unlock handler, on the executor given.
 */
#include "hostkit/system/screen_lock.h"

namespace orvo {

platform::Subscription ScreenLock::observe(Executor executor, std::function<void()> onLocked,
                                           std::function<void()> onUnlocked) const {
    return lock_->onChange(std::move(executor), [onLocked = std::move(onLocked), onUnlocked = std::move(onUnlocked)](
                                                    bool locked) { locked ? onLocked() : onUnlocked(); });
}

}  // namespace orvo
