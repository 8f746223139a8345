#pragma once
#include <cstdint>
#include <optional>

#include "common/bytes.h"

namespace orvo {

// One Opus packet with its 24-byte big-endian header: system sound to the tablet,
// the microphone from it.
struct AudioPacket {
    enum class Codec : std::uint8_t { opus = 1 };
    static std::optional<Codec> codecFrom(std::uint8_t raw);

    static constexpr double sampleRate = 48000;
    static constexpr std::int64_t framesPerPacket = 960;
    static constexpr std::size_t headerSize = 24;

    Codec codec = Codec::opus;
    std::int64_t channels = 0;  // 0...255 on the wire
    std::uint32_t stream = 0;
    std::uint64_t sequence = 0;
    std::uint64_t captureTime = 0;  // nanoseconds of the sender's clock
    std::int64_t frames = 0;  // 0...65535 on the wire
    Bytes payload;

    // frames / 48000 * 1e9 in double, cut toward zero.
    std::uint64_t durationNanos() const;

    // Throws WireError::tooLarge when channels or frames do not fit their field.
    Bytes encoded() const;
    // Size of the coded body; throws WireError::tooLarge as encoded() would.
    std::size_t encodedSize() const;
    // Appends the coded body; checks every field before writing anything.
    void appendEncoded(Bytes& out) const;

    // Throws WireError::unknownCodec or WireError::truncated.
    static AudioPacket decode(ByteView body);

    friend bool operator==(const AudioPacket&, const AudioPacket&) = default;
};

}  // namespace orvo
