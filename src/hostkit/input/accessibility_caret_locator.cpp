/*
 * Looks for the caret in the focused element by trying ever rougher sources, and takes the first
 * with a positive height. caretRect() runs locate() inside the tree's time limit, then shifts the
 * result from screen coordinates to global points.
 */
#include "hostkit/input/accessibility_caret_locator.h"

#include <algorithm>

namespace orvo {
namespace {

constexpr double tallestLine = 120;

// Width is not tested, because a bare insertion point may have none.
bool usable(const std::optional<Rect>& r) { return r && r->height() > 0; }

}  // namespace

AccessibilityCaretLocator::AccessibilityCaretLocator(std::shared_ptr<platform::AccessibilityTree> tree,
                                                     std::function<Point()> screenOrigin, Timings timings)
    : tree_(std::move(tree)), screenOrigin_(std::move(screenOrigin)), timings_(timings) {}

std::optional<Rect> AccessibilityCaretLocator::locate(const platform::FocusedElement& element) {
    if (auto range = element.selectedRange()) {
        // A negative length is treated as 0, which asks for the insertion point itself.
        auto bounds = element.boundsForRange({range->location, std::max<std::int64_t>(range->length, 0)});
        if (usable(bounds)) return bounds;
        // Location 5 asks for the character at 4; location 0 has none before it and asks for the
        // first.
        bounds = element.boundsForRange({std::max<std::int64_t>(range->location - 1, 0), 1});
        if (usable(bounds)) return bounds;
    }
    auto frame = element.frame();
    if (frame && frame->height() > 0 && frame->height() <= tallestLine) return frame;
    return std::nullopt;
}

std::optional<Rect> AccessibilityCaretLocator::caretRect() {
    auto found = tree_->withFocusedElement(
        [](const platform::FocusedElement* element) -> std::optional<Rect> {
            if (!element) return std::nullopt;
            return locate(*element);
        },
        timings_.limit);
    if (!found) return std::nullopt;
    Point origin = screenOrigin_ ? screenOrigin_() : Point{};
    // With the origin at x 1920, a caret found at 2000 is reported at 80.
    found->origin.x -= origin.x;
    found->origin.y -= origin.y;
    return found;
}

}  // namespace orvo
