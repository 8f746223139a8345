#pragma once
// The caret of the focused text element, read through the accessibility tree: the
// selection's bounds, else the character before the insertion point, else the element's
// own frame when it is no taller than a line of text (120 points).
#include <chrono>
#include <functional>
#include <memory>

#include "hostkit/input/caret_locator.h"
#include "platform/accessibility.h"

namespace orvo {

class AccessibilityCaretLocator final : public CaretLocator {
public:
    struct Timings {
        // One lookup may take several calls into slow applications.
        std::chrono::milliseconds limit = std::chrono::milliseconds(1500);
    };

    // `screenOrigin` gives where the main display's top left lies on the X screen.
    AccessibilityCaretLocator(std::shared_ptr<platform::AccessibilityTree> tree, std::function<Point()> screenOrigin,
                              Timings timings);
    AccessibilityCaretLocator(std::shared_ptr<platform::AccessibilityTree> tree, std::function<Point()> screenOrigin)
        : AccessibilityCaretLocator(std::move(tree), std::move(screenOrigin), Timings{}) {}

    std::optional<Rect> caretRect() override;

    // The lookup itself, on a focused element; in the element's coordinates.
    static std::optional<Rect> locate(const platform::FocusedElement& element);

private:
    std::shared_ptr<platform::AccessibilityTree> tree_;
    std::function<Point()> screenOrigin_;
    Timings timings_;
};

}  // namespace orvo
