/*
 * Turns one frame into start-code units: parameter sets first, since a decoder needs them before
 * the slices, then each length-prefixed unit of the sample data.
 */
#include "annex_b.h"

namespace orvo::tablet {

namespace {

constexpr std::uint8_t startCode[] = {0, 0, 0, 1};

void appendUnit(Bytes& out, const std::uint8_t* data, std::size_t size) {
    out.insert(out.end(), std::begin(startCode), std::end(startCode));
    out.insert(out.end(), data, data + size);
}

}  // namespace

Bytes annexB(const VideoFrame& frame) {
    Bytes out;
    for (const auto& set : frame.parameterSets) appendUnit(out, set.data(), set.size());
    const Bytes& s = frame.sampleData;
    std::size_t at = 0;
    while (at + 4 <= s.size()) {
        std::size_t length = (std::size_t(s[at]) << 24) | (std::size_t(s[at + 1]) << 16) |
                             (std::size_t(s[at + 2]) << 8) | std::size_t(s[at + 3]);
        at += 4;
        // Compared with what is left, so a huge length cannot overflow; units already copied stay.
        if (length > s.size() - at) break;
        appendUnit(out, s.data() + at, length);
        at += length;
    }
    return out;
}

}  // namespace orvo::tablet
