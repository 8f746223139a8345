/*
 * Writes the calls made on the injector as lines of text in the shared call log, and keeps the
 * handled events and the latest area for a test to read back. The mutex guards only those two
 * fields and is released before the log is written, so with concurrent callers the log may list
 * events in another order than events() does.
 */
#include "hostkit/input/memory_input_injector.h"

#include <fmt/format.h>

namespace orvo {

InputInjector::Factory MemoryInputInjector::factoryFor(std::shared_ptr<MemoryInputInjector> injector) {
    return [injector]() -> std::shared_ptr<InputInjector> {
        injector->log_->add("input.make");
        return injector;
    };
}

void MemoryInputInjector::handle(InputEvent event) {
    // Encoded before the event is moved into the list below, which would leave nothing dependable
    // to describe.
    std::string text = "input.handle " + json::encode(event);
    {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    log_->add(std::move(text));
}

void MemoryInputInjector::setArea(Rect area) {
    {
        std::lock_guard lock(mutex_);
        area_ = area;
    }
    log_->add("input.setArea " + describe(area));
}

void MemoryInputInjector::releaseAll() {
    log_->add("input.releaseAll");
}

void MemoryInputInjector::returnPointer(std::vector<Rect> physical, Rect home) {
    std::string text = "input.returnPointer";
    for (const Rect& r : physical) text += " [" + describe(r) + "]";
    log_->add(text + " home [" + describe(home) + "]");
}

std::vector<InputEvent> MemoryInputInjector::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::optional<Rect> MemoryInputInjector::area() const {
    std::lock_guard lock(mutex_);
    return area_;
}

}  // namespace orvo
