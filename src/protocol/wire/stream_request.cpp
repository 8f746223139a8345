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

Json json::Codec<Viewport>::write(const Viewport& v) {
    return ObjectWriter().put("width", v.width).put("height", v.height).put("scale", v.scale).take();
}

Viewport json::Codec<Viewport>::read(const Value& value) {
    Object o = value.object();
    return Viewport{o.get<double>("width"), o.get<double>("height"), o.get<double>("scale")};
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

Json json::Codec<Quality>::write(const Quality& q) {
    return ObjectWriter()
        .put("bitrateMbps", q.bitrateMbps)
        .put("framesPerSecond", q.framesPerSecond)
        .put("resolutionScale", q.resolutionScale)
        .put("codec", q.codec)
        .put("showsMenuBar", q.showsMenuBar)
        .take();
}

Quality json::Codec<Quality>::read(const Value& value) {
    Object o = value.object();
    return Quality{o.get<double>("bitrateMbps"), o.get<std::int64_t>("framesPerSecond"), o.get<double>("resolutionScale"),
                   o.get<VideoCodec>("codec"), o.get<bool>("showsMenuBar")};
}

}  // namespace orvo

std::size_t std::hash<orvo::Source>::operator()(const orvo::Source& s) const noexcept {
    std::size_t h = s.value.index();
    if (auto app = std::get_if<orvo::Source::App>(&s.value)) return orvo::hashValues(h, app->bundleID, app->windowID);
    if (auto display = std::get_if<orvo::Source::Display>(&s.value)) return orvo::hashValues(h, display->id);
    return orvo::hashValues(h);
}
