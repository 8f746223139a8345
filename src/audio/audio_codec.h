#pragma once
// Opus at 48 kHz over libopus: every packet on the wire is one 960-frame (20 ms) block.
// Each encoder and decoder belongs to one owner and is used on that owner's queue only.
#include <cstdint>
#include <span>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"

struct OpusEncoder;
struct OpusDecoder;

namespace orvo {

class AudioCodecError : public Error {
public:
    enum class Case { wrongFrameCount, failed, unavailable };

    static AudioCodecError wrongFrameCount(std::int64_t frames);
    static AudioCodecError failed(std::int32_t status);
    static AudioCodecError unavailable();

    Case kind() const { return case_; }
    // The frame count given (wrongFrameCount) or the status (failed); 0 otherwise.
    std::int64_t value() const { return value_; }

    friend bool operator==(const AudioCodecError& a, const AudioCodecError& b) {
        return a.case_ == b.case_ && a.value_ == b.value_;
    }

private:
    AudioCodecError(Case c, std::int64_t value, std::string message);
    Case case_;
    std::int64_t value_;
};

namespace audio {
inline constexpr int sampleRate = 48000;
inline constexpr std::int64_t packetFrames = 960;
// frames / 48000 * 1e9 in double, cut toward zero (960 frames are 20 ms, 1 frame 20,833 ns).
std::uint64_t durationNanos(std::uint64_t frames);
}  // namespace audio

class OpusEncoder {
public:
    // Throws AudioCodecError::unavailable when libopus refuses the settings.
    OpusEncoder(int channels, std::int32_t bitrate);
    ~OpusEncoder();
    OpusEncoder(const OpusEncoder&) = delete;
    OpusEncoder& operator=(const OpusEncoder&) = delete;

    int channels() const { return channels_; }
    // One packet from exactly 960 interleaved frames; wrongFrameCount otherwise, failed(-1)
    // when libopus reports an error. The output buffer is reused; only the result is new.
    Bytes encode(std::span<const float> interleaved);

private:
    int channels_;
    ::OpusEncoder* encoder_ = nullptr;
    std::vector<std::uint8_t> output_;
};

class OpusDecoder {
public:
    explicit OpusDecoder(int channels);  // throws AudioCodecError::unavailable
    ~OpusDecoder();
    OpusDecoder(const OpusDecoder&) = delete;
    OpusDecoder& operator=(const OpusDecoder&) = delete;

    int channels() const { return channels_; }
    // Interleaved samples of one packet, room for max(frames, 1) frames. An empty payload
    // fails with failed(-1): libopus would conceal it as a lost packet.
    std::vector<float> decode(ByteView packet, std::int64_t frames);
    // The same into caller storage (out.size() / channels frames of room); returns frames.
    std::size_t decode(ByteView packet, std::span<float> out);
    // Drops the decoder's history, after a gap in the sequence or a new stream.
    void reset();

private:
    int channels_;
    ::OpusDecoder* decoder_ = nullptr;
};

}  // namespace orvo
