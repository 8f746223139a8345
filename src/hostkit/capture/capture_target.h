#pragma once
// What a frame producer captures: an area of one display, scaled to a picture size.
#include <cstdint>

#include "media/geometry.h"

namespace orvo {

struct CaptureTarget {
    std::uint32_t displayID = 0;
    Rect sourceRect;  // in that display's points
    std::int64_t pixelWidth = 0;
    std::int64_t pixelHeight = 0;
    friend bool operator==(const CaptureTarget&, const CaptureTarget&) = default;
};

}  // namespace orvo
