#pragma once
#include <cstdint>
#include <vector>

#include "common/bytes.h"
#include "protocol/wire/video_codec.h"

namespace orvo {

// One encoded H.264 or HEVC access unit with its 31-byte big-endian header, its
// parameter sets (each behind a 2-byte length) and its sample data to the end.
struct VideoFrame {
    static constexpr std::size_t headerSize = 31;

    bool isKeyFrame = false;
    VideoCodec codec = VideoCodec::h264;
    std::uint32_t stream = 0;
    std::uint64_t number = 0;
    std::uint64_t captureTime = 0;  // nanoseconds of the host's monotonic clock
    std::uint32_t encodeMicros = 0;
    std::int64_t width = 0;   // 0...65535 on the wire
    std::int64_t height = 0;  // 0...65535 on the wire
    std::vector<Bytes> parameterSets;  // raw NAL units without start code; at most 255 of at most 65535 bytes
    Bytes sampleData;  // length-prefixed NAL units as the encoder emits them

    // Throws WireError::tooLarge when a field does not fit its width.
    Bytes encoded() const;
    // Size of the coded body; throws WireError::tooLarge as encoded() would.
    std::size_t encodedSize() const;
    // Appends the coded body; checks every field before writing anything.
    void appendEncoded(Bytes& out) const;

    // Throws WireError::truncated. A codec byte other than 1 reads as hevc.
    static VideoFrame decode(ByteView body);
};

}  // namespace orvo
