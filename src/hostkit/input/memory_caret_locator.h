#pragma once
// A caret locator for tests: answers what the test set and logs each query.
#include <memory>
#include <mutex>
#include <optional>

#include "hostkit/input/caret_locator.h"
#include "platform/memory/call_script.h"

namespace orvo {

class MemoryCaretLocator final : public CaretLocator {
public:
    explicit MemoryCaretLocator(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

    std::optional<Rect> caretRect() override {
        log_->add("caret.caretRect");
        std::lock_guard lock(mutex_);
        return caret_;
    }
    void setCaret(std::optional<Rect> caret) {
        std::lock_guard lock(mutex_);
        caret_ = caret;
    }

private:
    std::shared_ptr<CallLog> log_;
    std::mutex mutex_;
    std::optional<Rect> caret_;
};

}  // namespace orvo
