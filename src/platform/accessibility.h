#pragma once
// The accessibility tree of the desktop, as far as the caret locator needs it: the element
// that has the keyboard focus, its selected text range, the screen bounds of a text range,
// and its own frame. Coordinates are the X screen's (root window pixels).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "media/geometry.h"

namespace orvo::platform {

struct TextRange {
    std::int64_t location = 0;
    std::int64_t length = 0;
    friend bool operator==(const TextRange&, const TextRange&) = default;
};

class FocusedElement {
public:
    virtual ~FocusedElement() = default;
    // Nothing for an element without text.
    virtual std::optional<TextRange> selectedRange() const = 0;
    // A range of length 0 is the insertion point before `location`: its bounds have no width.
    virtual std::optional<Rect> boundsForRange(TextRange range) const = 0;
    virtual std::optional<Rect> frame() const = 0;
};

class AccessibilityTree {
public:
    virtual ~AccessibilityTree() = default;
    // Runs `body` where the tree may be read (the backend's own thread), with the focused
    // element or nothing, and waits at most `limit` for its answer; nothing after that.
    // The body runs only while its caller waits, so it may use the caller's locals.
    virtual std::optional<Rect> withFocusedElement(std::function<std::optional<Rect>(const FocusedElement*)> body,
                                                   std::chrono::milliseconds limit) = 0;
};

}  // namespace orvo::platform
