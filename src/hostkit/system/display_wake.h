#pragma once
// Keeping the displays awake while a session lives, and declaring user activity.
#include <memory>
#include <string>

#include "platform/display_sleep.h"

namespace orvo {

// Keeps the displays from sleeping for exactly as long as it lives.
class DisplayWakeAssertion {
public:
    // Nothing when the platform refuses.
    static std::unique_ptr<DisplayWakeAssertion> make(platform::DisplaySleep& sleep, const std::string& reason);

private:
    explicit DisplayWakeAssertion(std::unique_ptr<platform::IdleInhibition> held) : held_(std::move(held)) {}
    std::unique_ptr<platform::IdleInhibition> held_;
};

class DisplayWake {
public:
    explicit DisplayWake(std::shared_ptr<platform::DisplaySleep> sleep) : sleep_(std::move(sleep)) {}

    // Counts as user activity, so the displays stay on; the result is not examined.
    void declareActivity() const { sleep_->declareActivity(); }
    std::unique_ptr<DisplayWakeAssertion> assertion(const std::string& reason) const {
        return DisplayWakeAssertion::make(*sleep_, reason);
    }

private:
    std::shared_ptr<platform::DisplaySleep> sleep_;
};

}  // namespace orvo
