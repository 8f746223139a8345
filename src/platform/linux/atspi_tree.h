#pragma once
// The accessibility tree over AT-SPI (libatspi). libatspi is not thread-safe, so every
// call runs on one thread of this object's own; callers wait for it with a bound. A hung
// application holds a lookup up to each call's timeout, so one lookup runs at a time and
// at most one waits: a newer request takes the waiting one's place, and a caller that
// gives up takes its request back (a lookup that has begun goes on, but its body is not
// run). Shutdown abandons a running lookup at its next call.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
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
    struct Answer;
    struct Job {
        std::function<std::optional<Rect>(const FocusedElement*)> body;
        std::shared_ptr<Answer> answer;
    };
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<Job> waiting_;
    // Read by a running lookup between its calls.
    std::atomic<bool> stopping_ = false;
    std::thread thread_;
};

}  // namespace orvo::platform
