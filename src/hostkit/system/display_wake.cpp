/*
 * Asks the platform to hold off idle sleep and wraps the hold it gets, which the assertion then
 * owns until it is destroyed.
 */
#include "hostkit/system/display_wake.h"

namespace orvo {

std::unique_ptr<DisplayWakeAssertion> DisplayWakeAssertion::make(platform::DisplaySleep& sleep,
                                                                 const std::string& reason) {
    auto held = sleep.inhibitIdle(reason);
    if (!held) return nullptr;
    return std::unique_ptr<DisplayWakeAssertion>(new DisplayWakeAssertion(std::move(held)));
}

}  // namespace orvo
