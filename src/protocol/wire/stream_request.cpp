#include "protocol/wire/stream_request.h"

#include <algorithm>

namespace orvo {

namespace {

// |a - b| for any two 64-bit values; the true distance always fits 64 unsigned bits.
std::uint64_t distance(std::int64_t a, std::int64_t b) {
    auto ua = static_cast<std::uint64_t>(a);
    auto ub = static_cast<std::uint64_t>(b);
    return a > b ? ua - ub : ub - ua;
}

}  // namespace

Quality Quality::clamped() const {
    Quality q = *this;
    std::int64_t nearest = frameRates[0];
    for (std::int64_t candidate : frameRates)
        if (distance(candidate, framesPerSecond) < distance(nearest, framesPerSecond)) nearest = candidate;
    q.framesPerSecond = nearest;
    q.bitrateMbps = std::clamp(bitrateMbps, bitrateRange.lowerBound, bitrateRange.upperBound);
    q.resolutionScale = std::clamp(resolutionScale, 0.25, 1.0);
    return q;
}

}  // namespace orvo

