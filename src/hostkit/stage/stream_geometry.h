#pragma once
// What one apply decides to stream: an area of one display and its picture size.
#include <cstdint>

#include "hostkit/capture/capture_target.h"
#include "media/geometry.h"

namespace orvo {

struct StreamGeometry {
    std::uint32_t displayID = 0;
    Rect sourceRect;  // in that display's points
    Rect globalRect;  // the same area in global points (origin at the main display's top left)
    std::int64_t pixelWidth = 0;
    std::int64_t pixelHeight = 0;

    CaptureTarget captureTarget() const { return CaptureTarget{displayID, sourceRect, pixelWidth, pixelHeight}; }

    friend bool operator==(const StreamGeometry&, const StreamGeometry&) = default;
};

}  // namespace orvo
