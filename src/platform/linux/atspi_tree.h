#pragma once
// The accessibility tree over AT-SPI (libatspi). libatspi is not thread-safe, so every
// call runs on one thread of this object's own; callers wait for it with a bound.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/accessibility.h"

namespace orvo::platform {

class AtspiTree final : public AccessibilityTree {
public:
    AtspiTree();
    ~AtspiTree() override;  // ends and joins its thread

    std::optional<Rect> withFocusedElement(std::function<std::optional<Rect>(const FocusedElement*)> body,
                                           std::chrono::milliseconds limit) override;

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void(bool)>> jobs_;  // told whether the bus is there
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace orvo::platform
