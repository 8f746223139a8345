/*
 * Pins the byte layout of an audio packet in both directions, then probes its edges: cut-off
 * bodies, codec values, field ranges, a body inside a larger buffer and the length in time. The
 * golden packet and its bytes come from a shared header, so both directions are held to the same
 * pair. Bodies cut around the 24-byte header show where the truncation error gives way to an empty
 * payload.
 */
#include "protocol/wire/audio_packet.h"

#include <gtest/gtest.h>

#include <optional>

#include "wire_golden.h"

using namespace orvo;
using namespace orvo::test;

TEST(AudioPacket, GoldenBytes) {
    EXPECT_EQ(goldenAudioPacket().encoded(), goldenAudioBytes());
    EXPECT_EQ(goldenAudioPacket().encodedSize(), 27u);
    EXPECT_EQ(AudioPacket::decode(goldenAudioBytes()), goldenAudioPacket());
}

// The codec byte is judged before the length: a lone 02 reports an unknown codec, not a truncated
// body. A bare 24-byte header is complete and reads as a packet without payload.
TEST(AudioPacket, ReadingEdges) {
    Bytes header24 = goldenAudioBytes();
    header24.resize(24);
    Bytes header23 = header24;
    header23.resize(23);
    Bytes wrongCodec = goldenAudioBytes();
    wrongCodec[0] = 0x02;
    const struct {
        const char* name;
        Bytes body;
        std::optional<WireError> error;
    } rows[] = {
        {"empty", {}, WireError::truncated()},
        {"23 bytes", header23, WireError::truncated()},
        {"one byte 02", {0x02}, WireError::unknownCodec(2)},
        {"whole packet of codec 2", wrongCodec, WireError::unknownCodec(2)},
        {"codec 0", {0x00}, WireError::unknownCodec(0)},
        {"24 bytes", header24, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(decodeError<AudioPacket>(row.body), row.error);
    }
    AudioPacket empty = goldenAudioPacket();
    empty.payload.clear();
    EXPECT_EQ(AudioPacket::decode(header24), empty);
}

TEST(AudioPacket, FieldLimits) {
    // Channels must lie in 0 to 255 and frames in 0 to 65535. The fields themselves are 64-bit
    // values here, so 256 or -1 must be refused on encoding instead of being cut to fit.
    const struct {
        std::int64_t channels, frames;
        bool fits;
    } rows[] = {
        {255, 65535, true}, {0, 0, true}, {256, 960, false}, {2, 65536, false}, {-1, 960, false}, {2, -1, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << "channels " << row.channels << " frames " << row.frames);
        AudioPacket p = goldenAudioPacket();
        p.channels = row.channels;
        p.frames = row.frames;
        if (row.fits) {
            EXPECT_EQ(AudioPacket::decode(p.encoded()), p);
        } else {
            EXPECT_THROW(p.encoded(), WireError);
            EXPECT_THROW(p.encodedSize(), WireError);
            // One byte is already in the buffer, so a failed append can be seen to leave earlier
            // content alone.
            Bytes out{0x04};
            EXPECT_THROW(p.appendEncoded(out), WireError);
            EXPECT_EQ(out, Bytes{0x04}) << "nothing may be written before the check";
        }
    }
}

TEST(AudioPacket, SliceReadsLikeACopy) {
    Bytes whole{0xFF, 0xFF};
    const Bytes body = goldenAudioBytes();
    whole.insert(whole.end(), body.begin(), body.end());
    // The payload must end with the view, not with the buffer, so this byte may not show up in it.
    whole.push_back(0xFF);
    EXPECT_EQ(AudioPacket::decode(ByteView(whole).subspan(2, body.size())), goldenAudioPacket());
}

TEST(AudioPacket, EveryPrefixIsTruncatedOrAShorterPayload) {
    const Bytes body = goldenAudioBytes();
    // The loop includes the full length: 0 to 23 bytes are truncated, 24 give an empty payload and
    // 27 give 3 bytes.
    for (std::size_t n = 0; n <= body.size(); ++n) {
        SCOPED_TRACE(n);
        const Bytes prefix(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(n));
        if (n < AudioPacket::headerSize) {
            EXPECT_EQ(decodeError<AudioPacket>(prefix), WireError::truncated());
        } else {
            EXPECT_EQ(AudioPacket::decode(prefix).payload.size(), n - AudioPacket::headerSize);
        }
    }
}

TEST(AudioPacket, DurationNanos) {
    // The values match 48,000 frames a second, rounded down: one frame is 20,833.3 ns and reads as
    // 20,833.
    const struct {
        std::int64_t frames;
        std::uint64_t nanos;
    } rows[] = {{960, 20'000'000}, {0, 0}, {1, 20'833}, {65535, 1'365'312'500}};
    for (const auto& row : rows) {
        AudioPacket p;
        p.frames = row.frames;
        EXPECT_EQ(p.durationNanos(), row.nanos) << row.frames;
    }
    EXPECT_EQ(AudioPacket::codecFrom(1), AudioPacket::Codec::opus);
    EXPECT_EQ(AudioPacket::codecFrom(2), std::nullopt);
}
