#pragma once
// Keeping the displays awake.
#include <memory>
#include <string>

namespace orvo::platform {

// Keeps the displays from going idle for as long as it lives.
class IdleInhibition {
public:
    virtual ~IdleInhibition() = default;
};

class DisplaySleep {
public:
    virtual ~DisplaySleep() = default;
    // Nothing when the platform refuses.
    virtual std::unique_ptr<IdleInhibition> inhibitIdle(const std::string& reason) = 0;
    // Counts as user activity: the screen saver starts its idle time anew.
    virtual void declareActivity() = 0;
};

}  // namespace orvo::platform
