#include "hostkit/session/caret_answer.h"

#include <algorithm>

namespace orvo {

namespace {

// Whether [a0, a1] and [b0, b1] share a stretch; a caret of zero width (a line) inside the
// other range counts, two ranges that only touch at an end do not.
bool overlaps(double a0, double a1, double b0, double b1) {
    const double low = std::max(a0, b0), high = std::min(a1, b1);
    if (low < high) return true;
    return low == high && (a0 == a1 || b0 == b1);
}

}  // namespace

std::optional<NormalizedRect> caretInArea(const std::optional<Rect>& caret, const Rect& area) {
    if (!caret || !(area.width() > 0) || !(area.height() > 0)) return std::nullopt;
    if (!overlaps(caret->minX(), caret->maxX(), area.minX(), area.maxX()) ||
        !overlaps(caret->minY(), caret->maxY(), area.minY(), area.maxY()))
        return std::nullopt;
    return NormalizedRect{(caret->minX() - area.minX()) / area.width(), (caret->minY() - area.minY()) / area.height(),
                          caret->width() / area.width(), caret->height() / area.height()};
}

}  // namespace orvo
