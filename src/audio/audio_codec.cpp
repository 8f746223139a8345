/*
 * Turns blocks of interleaved float samples into Opus packets and back through libopus, and
 * reports failures as AudioCodecError. Encoder and decoder each own one libopus state, created in
 * the constructor and freed in the destructor. That state carries history from one packet to the
 * next, so packets must pass through in stream order, with a reset after a break. The vector form
 * of decode sizes a buffer and hands the work to the span form, which does the checks and the
 * libopus call.
 */
#include "audio/audio_codec.h"

#include <opus/opus.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace orvo {

AudioCodecError::AudioCodecError(Case c, std::int64_t value, std::string message)
    : Error(std::move(message)), case_(c), value_(value) {}

AudioCodecError AudioCodecError::wrongFrameCount(std::int64_t frames) {
    return AudioCodecError(Case::wrongFrameCount, frames,
                           fmt::format("wrong frame count {} (an Opus packet holds 960)", frames));
}
AudioCodecError AudioCodecError::failed(std::int32_t status) {
    return AudioCodecError(Case::failed, status, fmt::format("the Opus codec failed ({})", status));
}
AudioCodecError AudioCodecError::unavailable() {
    return AudioCodecError(Case::unavailable, 0, "the Opus codec is unavailable");
}

namespace audio {
std::uint64_t durationNanos(std::uint64_t frames) {
    return static_cast<std::uint64_t>(static_cast<double>(frames) / sampleRate * 1e9);
}
}  // namespace audio


namespace {
constexpr std::size_t maxPacketBytes = 1500;
}

OpusEncoder::OpusEncoder(int channels, std::int32_t bitrate) : channels_(channels) {
    // Every later division by channels_ relies on this check keeping it at 1 or 2.
    if (channels < 1 || channels > 2) throw AudioCodecError::unavailable();
    int status = OPUS_OK;
    encoder_ = opus_encoder_create(audio::sampleRate, channels, OPUS_APPLICATION_AUDIO, &status);
    if (status != OPUS_OK || !encoder_) throw AudioCodecError::unavailable();
    if (opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(bitrate)) != OPUS_OK) {
        // A throwing constructor never reaches the destructor, so the encoder must be freed here
        // or it leaks.
        opus_encoder_destroy(encoder_);
        throw AudioCodecError::unavailable();
    }
    output_.resize(maxPacketBytes);
}

OpusEncoder::~OpusEncoder() { opus_encoder_destroy(encoder_); }

Bytes OpusEncoder::encode(std::span<const float> interleaved) {
    const auto frames = static_cast<std::int64_t>(interleaved.size() / static_cast<std::size_t>(channels_));
    // The division drops a remainder: 1921 stereo samples also give 960 frames, and only the
    // second test rejects them.
    if (frames != audio::packetFrames || interleaved.size() != static_cast<std::size_t>(frames * channels_))
        throw AudioCodecError::wrongFrameCount(frames);
    const opus_int32 n = opus_encode_float(encoder_, interleaved.data(), static_cast<int>(frames),
                                           output_.data(), static_cast<opus_int32>(output_.size()));
    if (n < 0) throw AudioCodecError::failed(-1);
    // Copies just the n bytes written; output_ keeps its full size, so the next call has the same
    // room.
    return Bytes(output_.begin(), output_.begin() + n);
}

OpusDecoder::OpusDecoder(int channels) : channels_(channels) {
    if (channels < 1 || channels > 2) throw AudioCodecError::unavailable();
    int status = OPUS_OK;
    decoder_ = opus_decoder_create(audio::sampleRate, channels, &status);
    if (status != OPUS_OK || !decoder_) throw AudioCodecError::unavailable();
}

OpusDecoder::~OpusDecoder() { opus_decoder_destroy(decoder_); }

std::vector<float> OpusDecoder::decode(ByteView packet, std::int64_t frames) {
    // A peer's frame count is at most 65,535; libopus never yields more than 120 ms.
    const std::int64_t room = std::clamp<std::int64_t>(frames, 1, 5760);
    std::vector<float> out(static_cast<std::size_t>(room * channels_));
    // Shrinks to what the packet really held: stereo with frames = 960 makes 1920 floats, and a
    // 480-frame packet leaves 960.
    out.resize(decode(packet, out) * static_cast<std::size_t>(channels_));
    return out;
}

std::size_t OpusDecoder::decode(ByteView packet, std::span<float> out) {
    // Rounds down, so a trailing partial frame in out is never offered to libopus.
    const auto room = out.size() / static_cast<std::size_t>(channels_);
    // The size limit keeps the cast to opus_int32 below from overflowing.
    if (packet.empty() || room == 0 || packet.size() > static_cast<std::size_t>(std::numeric_limits<opus_int32>::max()))
        throw AudioCodecError::failed(-1);
    const int n = opus_decode_float(decoder_, packet.data(), static_cast<opus_int32>(packet.size()), out.data(),
                                    static_cast<int>(std::min<std::size_t>(room, 5760)), 0);
    if (n < 0) throw AudioCodecError::failed(-1);
    return static_cast<std::size_t>(n);
}

void OpusDecoder::reset() { opus_decoder_ctl(decoder_, OPUS_RESET_STATE); }

}  // namespace orvo
