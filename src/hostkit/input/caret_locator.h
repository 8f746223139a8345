#pragma once
// Where the text caret of the focused element is.
#include <functional>
#include <memory>
#include <optional>

#include "media/geometry.h"

namespace orvo {

class CaretLocator {
public:
    virtual ~CaretLocator() = default;
    // In global points; nothing when no caret can be found. Any thread.
    virtual std::optional<Rect> caretRect() = 0;
};

// The program's locator until one is built: it never finds a caret.
class NoCaretLocator final : public CaretLocator {
public:
    std::optional<Rect> caretRect() override { return std::nullopt; }
};

}  // namespace orvo
