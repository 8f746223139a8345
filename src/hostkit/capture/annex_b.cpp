/*
 * Cuts an encoded byte stream into units at its 00 00 01 markers and repacks them for a video
 * frame. annexBUnits returns views into the caller's bytes, so they last only as long as those
 * bytes do. splitAnnexB walks that list twice, first to classify the units and add up the size,
 * then to copy them into an AccessUnit that owns its data.
 */
#include "hostkit/capture/annex_b.h"

#include <algorithm>

namespace orvo {

namespace {

// Offset of the next 00 00 01 at or after `from`, or the size when there is none.
std::size_t findStartCode(ByteView s, std::size_t from) {
    for (std::size_t i = from; i + 3 <= s.size(); ++i) {
        // The jump is three bytes, i += 2 plus the loop's ++i: in 00 00 05 00 00 01 the scan goes
        // from 0 straight to 3 and finds the marker there.
        if (s[i + 2] > 1) {
            i += 2;  // no start code can end at i, i+1 or i+2
            continue;
        }
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) return i;
    }
    return s.size();
}

enum class Role { parameterSet, keyPicture, other };

// H.264 keeps the type in the low five bits (0x65 gives 5, a key picture); HEVC keeps it in the
// six bits above the lowest one (0x40 gives 32, a parameter set).
Role roleOf(std::uint8_t header, VideoCodec codec) {
    if (codec == VideoCodec::h264) {
        const int type = header & 0x1f;
        if (type == 7 || type == 8) return Role::parameterSet;
        if (type == 5) return Role::keyPicture;
        return Role::other;
    }
    const int type = (header >> 1) & 0x3f;
    if (type >= 32 && type <= 34) return Role::parameterSet;
    if (type >= 16 && type <= 23) return Role::keyPicture;
    return Role::other;
}

}  // namespace

std::vector<ByteView> annexBUnits(ByteView stream) {
    std::vector<ByteView> units;
    std::size_t at = findStartCode(stream, 0);
    while (at < stream.size()) {
        const std::size_t begin = at + 3;
        const std::size_t next = findStartCode(stream, begin);
        std::size_t end = next;
        // A unit never ends in a zero byte: those belong to the next start code or are padding.
        while (end > begin && stream[end - 1] == 0) --end;
        // Empty units are dropped here, which lets splitAnnexB read u[0] without a check.
        if (end > begin) units.push_back(stream.subspan(begin, end - begin));
        at = next;
    }
    return units;
}

AccessUnit splitAnnexB(ByteView stream, VideoCodec codec) {
    AccessUnit out;
    const std::vector<ByteView> units = annexBUnits(stream);
    std::vector<ByteView> sets;
    std::size_t size = 0;
    for (ByteView u : units) {
        switch (roleOf(u[0], codec)) {
        case Role::parameterSet:
            sets.push_back(u);
            continue;
        case Role::keyPicture:
            out.isKeyFrame = true;
            break;
        case Role::other:
            break;
        }
        size += 4 + u.size();
    }
    out.sampleData.reserve(size);
    for (ByteView u : units) {
        if (roleOf(u[0], codec) == Role::parameterSet) continue;
        const auto n = static_cast<std::uint32_t>(u.size());
        // Big-endian, so a unit of 300 bytes is preceded by 00 00 01 2c.
        const std::uint8_t length[4] = {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8),
                                        std::uint8_t(n)};
        out.sampleData.insert(out.sampleData.end(), std::begin(length), std::end(length));
        out.sampleData.insert(out.sampleData.end(), u.begin(), u.end());
    }
    // Decided only after the whole walk, since the sets may come before the picture that makes
    // this a key frame.
    if (out.isKeyFrame)
        for (ByteView s : sets) out.parameterSets.emplace_back(s.begin(), s.end());
    return out;
}

}  // namespace orvo
