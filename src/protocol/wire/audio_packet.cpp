/*
 * Converts an audio packet to and from its wire form, a fixed header followed by the payload,
 * which has no length field and simply runs to the end of the body.
 */
#include "protocol/wire/audio_packet.h"

#include "protocol/wire/byte_reader.h"
#include "protocol/wire/byte_writer.h"

namespace orvo {

std::optional<AudioPacket::Codec> AudioPacket::codecFrom(std::uint8_t raw) {
    if (raw == static_cast<std::uint8_t>(Codec::opus)) return Codec::opus;
    return std::nullopt;
}

std::uint64_t AudioPacket::durationNanos() const {
    if (frames <= 0) return 0;
    // 960 frames give 20,000,000 ns; a single frame gives 20,833, its fraction dropped.
    return static_cast<std::uint64_t>(static_cast<double>(frames) / sampleRate * 1'000'000'000.0);
}

std::size_t AudioPacket::encodedSize() const {
    // The narrowed values are dropped; the calls are here for their throw.
    fieldValue<std::uint8_t>(channels);
    fieldValue<std::uint16_t>(frames);
    return headerSize + payload.size();
}

void AudioPacket::appendEncoded(Bytes& out) const {
    // Both narrowings come before out is touched, so a refused packet leaves the buffer as it was.
    const auto channelsByte = fieldValue<std::uint8_t>(channels);
    const auto framesField = fieldValue<std::uint16_t>(frames);
    out.reserve(out.size() + headerSize + payload.size());
    ByteWriter w(out);
    w.write(static_cast<std::uint8_t>(codec));
    w.write(channelsByte);
    w.write(stream);
    w.write(sequence);
    w.write(captureTime);
    w.write(framesField);
    w.write(payload);
}

Bytes AudioPacket::encoded() const {
    Bytes out;
    appendEncoded(out);
    return out;
}

AudioPacket AudioPacket::decode(ByteView body) {
    ByteReader r(body);
    const auto codecByte = r.read<std::uint8_t>();
    const auto codec = codecFrom(codecByte);
    // Checked before the other fields are read: a one-byte body with an unknown codec reports
    // unknownCodec, not truncated.
    if (!codec) throw WireError::unknownCodec(codecByte);
    AudioPacket p;
    p.codec = *codec;
    p.channels = r.read<std::uint8_t>();
    p.stream = r.read<std::uint32_t>();
    p.sequence = r.read<std::uint64_t>();
    p.captureTime = r.read<std::uint64_t>();
    p.frames = r.read<std::uint16_t>();
    p.payload = r.readRest();
    return p;
}

}  // namespace orvo
