/*
 * Formats a rectangle as its origin, then its size.
 */
#include "media/geometry.h"

#include <fmt/format.h>

namespace orvo {

std::string describe(const Rect& r) {
    return fmt::format("{},{} {}x{}", r.minX(), r.minY(), r.width(), r.height());
}

}  // namespace orvo
