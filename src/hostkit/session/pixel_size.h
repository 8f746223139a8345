#pragma once
// The size at which a stream is encoded: even sides, at least 16 pixels, the longest side
// at most 4096 with the aspect ratio kept.
#include <cstdint>

namespace orvo {

struct EncodedSize {
    std::int64_t width = 0;
    std::int64_t height = 0;
    friend bool operator==(const EncodedSize&, const EncodedSize&) = default;
};

namespace PixelSize {

inline constexpr std::int64_t minimumSide = 16;
inline constexpr double longestSide = 4096;

// Takes a size in pixels. A side that is not a finite number (it can come from a tablet's
// viewport or a display without bounds) becomes the minimum and does not take part in the
// scaling of the other side.
EncodedSize limited(double width, double height);

}  // namespace PixelSize
}  // namespace orvo
