#include "protocol/wire/stream_request.h"

#include <algorithm>

namespace orvo {

namespace {

constexpr std::string_view sourceCases[] = {"app", "desktop", "display"};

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

Json json::Codec<Source>::write(const Source& s) {
    ObjectWriter payload;
    if (auto app = std::get_if<Source::App>(&s.value))
        payload.put("bundleID", app->bundleID).put("windowID", app->windowID);
    else if (auto display = std::get_if<Source::Display>(&s.value))
        payload.put("id", display->id);
    return writeCase(sourceCases[s.value.index()], payload.take());
}

Source json::Codec<Source>::read(const Value& value) {
    return readCase(value, sourceCases, [](std::size_t index, const Object& o) {
        switch (index) {
        case 0: return Source::app(o.get<std::string>("bundleID"), o.get<std::optional<std::uint32_t>>("windowID"));
        case 1: return Source::desktop();
        default: return Source::display(o.get<std::uint32_t>("id"));
        }
    });
}

}  // namespace orvo

std::size_t std::hash<orvo::Source>::operator()(const orvo::Source& s) const noexcept {
    std::size_t h = s.value.index();
    if (auto app = std::get_if<orvo::Source::App>(&s.value)) return orvo::hashValues(h, app->bundleID, app->windowID);
    if (auto display = std::get_if<orvo::Source::Display>(&s.value)) return orvo::hashValues(h, display->id);
    return orvo::hashValues(h);
}
