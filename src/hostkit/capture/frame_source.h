#pragma once
// A producer of pictures: the display capture or the test pattern. Its picture callback
// (and, for the capture, its stop callback) is given at construction.
#include <cstdint>

#include <asio/awaitable.hpp>

#include "hostkit/capture/capture_target.h"

namespace orvo {

class FrameSource {
public:
    virtual ~FrameSource() = default;
    // Starts producing pictures of the target, or re-aims a running producer; may throw.
    virtual asio::awaitable<void> apply(CaptureTarget target, std::int64_t framesPerSecond) = 0;
    // Stops producing; never fails.
    virtual asio::awaitable<void> stop() = 0;
};

}  // namespace orvo
