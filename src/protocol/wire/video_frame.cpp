/*
 * Writes a video frame as a fixed header, counted parameter sets and sample data, and reads it
 * back in the same order. The sample data carries no length, so it must come last and the body
 * must end with it.
 */
#include "protocol/wire/video_frame.h"

#include "protocol/wire/byte_reader.h"
#include "protocol/wire/byte_writer.h"

namespace orvo {

namespace {

constexpr std::uint8_t h264Byte = 1;
constexpr std::uint8_t hevcByte = 2;

}  // namespace

// Adds the variable parts to the fixed header: sets of 10 and 4 bytes with 100 bytes of samples
// give 31 + 100 + 12 + 6 = 149. The first three calls matter only for their range check.
std::size_t VideoFrame::encodedSize() const {
    fieldValue<std::uint16_t>(width);
    fieldValue<std::uint16_t>(height);
    fieldValue<std::uint8_t>(parameterSets.size());
    std::size_t size = headerSize + sampleData.size();
    for (const Bytes& set : parameterSets) size += 2 + fieldValue<std::uint16_t>(set.size());
    return size;
}

void VideoFrame::appendEncoded(Bytes& out) const {
    // encodedSize() throws before the first write, so out keeps its content on failure and the
    // narrowing casts below lose nothing.
    out.reserve(out.size() + encodedSize());
    ByteWriter w(out);
    w.write(static_cast<std::uint8_t>(isKeyFrame ? 1 : 0));
    w.write(codec == VideoCodec::h264 ? h264Byte : hevcByte);
    w.write(stream);
    w.write(number);
    w.write(captureTime);
    w.write(encodeMicros);
    w.write(static_cast<std::uint16_t>(width));
    w.write(static_cast<std::uint16_t>(height));
    w.write(static_cast<std::uint8_t>(parameterSets.size()));
    for (const Bytes& set : parameterSets) {
        w.write(static_cast<std::uint16_t>(set.size()));
        w.write(set);
    }
    w.write(sampleData);
}

Bytes VideoFrame::encoded() const {
    Bytes out;
    appendEncoded(out);
    return out;
}

VideoFrame VideoFrame::decode(ByteView body) {
    ByteReader r(body);
    VideoFrame f;
    f.isKeyFrame = (r.read<std::uint8_t>() & 1) != 0;
    f.codec = r.read<std::uint8_t>() == h264Byte ? VideoCodec::h264 : VideoCodec::hevc;
    f.stream = r.read<std::uint32_t>();
    f.number = r.read<std::uint64_t>();
    f.captureTime = r.read<std::uint64_t>();
    f.encodeMicros = r.read<std::uint32_t>();
    f.width = r.read<std::uint16_t>();
    f.height = r.read<std::uint16_t>();
    const auto count = r.read<std::uint8_t>();
    f.parameterSets.reserve(count);
    // The inner read takes the 2-byte length, the outer one that many bytes.
    for (unsigned i = 0; i < count; ++i) f.parameterSets.push_back(r.read(r.read<std::uint16_t>()));
    f.sampleData = r.readRest();
    return f;
}

}  // namespace orvo
