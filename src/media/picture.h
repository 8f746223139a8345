#pragma once
// One picture a producer hands to the pipeline, by reference.
#include <cstdint>

#include "media/pixel_buffer.h"

namespace orvo {

struct Picture {
    PixelBuffer buffer;
    std::uint64_t time = 0;  // nanoseconds of the monotonic clock
};

}  // namespace orvo
