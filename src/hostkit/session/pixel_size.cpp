#include "hostkit/session/pixel_size.h"

#include <algorithm>
#include <cmath>

namespace orvo::PixelSize {

namespace {

// 2 x trunc(side x s / 2), with every value that would not land at or above the minimum
// (negative, tiny, NaN) taken as the minimum before any conversion to an integer.
std::int64_t evenSide(double side, double s) {
    const double half = side * s / 2;
    if (!(half >= minimumSide / 2)) return minimumSide;
    // half <= longestSide / 2 here: s never lets a finite side above the longest.
    return 2 * static_cast<std::int64_t>(std::trunc(std::min(half, longestSide / 2)));
}

}  // namespace

EncodedSize limited(double width, double height) {
    double longest = 1;
    for (double side : {width, height})
        if (std::isfinite(side)) longest = std::max(longest, side);
    const double s = std::min(1.0, longestSide / longest);
    auto side = [&](double v) { return std::isfinite(v) ? evenSide(v, s) : minimumSide; };
    return {side(width), side(height)};
}

}  // namespace orvo::PixelSize
