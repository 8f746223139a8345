#pragma once
// Whether the user's screen is locked.
#include <functional>

#include "platform/subscription.h"

namespace orvo::platform {

class SessionLock {
public:
    virtual ~SessionLock() = default;
    // False when the platform cannot tell.
    virtual bool isLocked() = 0;
    // Called with the new state each time the screen locks or unlocks.
    virtual Subscription onChange(asio::any_io_executor executor, std::function<void(bool locked)> handler) = 0;
};

}  // namespace orvo::platform
