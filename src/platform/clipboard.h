#pragma once
// The desktop's clipboard text.
#include <cstdint>
#include <optional>
#include <string>

namespace orvo::platform {

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // Rises whenever another program takes the clipboard; our own writes do not count.
    virtual std::int64_t changeCount() = 0;
    // The UTF-8 text another program offers now; nothing when there is none, when it
    // does not answer in time, or while this program holds the clipboard itself (its
    // own text is never read back).
    virtual std::optional<std::string> readText() = 0;
    // Makes this program the clipboard's owner with the text; returns the change
    // count that follows the write.
    virtual std::int64_t writeText(std::string text) = 0;
};

}  // namespace orvo::platform
