/*
 * Turns microphone packets into samples that a playback stream pulls from a shared buffer. start
 * finds the feed device, prepares decoder and buffer, and opens the stream; receive decodes into
 * the buffer, and the stream's render callback takes samples out. The decoder exists only between
 * start and stop, which is how receive knows whether to accept a packet.
 */
#include "hostkit/audio/microphone_sink.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/log/trace.h"
#include "hostkit/audio/audio_names.h"

namespace orvo {

MicrophoneError::MicrophoneError(Case c, std::int32_t code, std::string message)
    : Error(std::move(message)), case_(c), code_(code) {}

MicrophoneError MicrophoneError::coreAudio(std::int32_t code) {
    return MicrophoneError(Case::coreAudio, code, fmt::format("the sound server failed the microphone feed (error {})", code));
}
MicrophoneError MicrophoneError::driverMissing() {
    return MicrophoneError(Case::driverMissing, 0, "the virtual microphone's feed device is missing");
}

namespace {
// At 48 kHz: 48 frames a millisecond × 120 = 5,760.
constexpr std::size_t maxPacketFrames = 5'760;  // 120 ms, the longest Opus packet
}

MicrophoneSink::MicrophoneSink(std::shared_ptr<platform::SoundServer> server) : server_(std::move(server)) {
    decoded_.resize(maxPacketFrames);
}

MicrophoneSink::~MicrophoneSink() { stop(); }

void MicrophoneSink::start() {
    if (running()) return;
    if (stream_) stop();  // ended by the server: start afresh
    std::optional<platform::SoundSink> feed;
    try {
        feed = server_->sink(AudioNames::microphoneFeed);
    } catch (const platform::SoundServerError& e) {
        throw MicrophoneError::coreAudio(e.code());
    }
    if (!feed) throw MicrophoneError::driverMissing();
    decoder_ = std::make_unique<OpusDecoder>(1);
    // Buffer and flag are made ready before the stream opens, since its callbacks may use them
    // from then on.
    buffer_->reset();
    ended_->store(false);

    platform::PlaybackOptions options;
    options.sink = feed->name;
    options.channels = 1;
    options.targetFrames = 960;
    options.name = "Orvo Window Microphone";
    platform::PlaybackCallbacks callbacks;
    // The callbacks hold the buffer and the flag themselves, not this object, so they don't depend
    // on its lifetime.
    callbacks.render = [buffer = buffer_](std::span<float> out) { buffer->render(out); };
    callbacks.ended = [ended = ended_](const std::string&) { ended->store(true); };
    try {
        stream_ = server_->playback(options, std::move(callbacks));
    } catch (const platform::SoundServerError& e) {
        // Without a decoder, receive goes on dropping packets after a failed start.
        decoder_.reset();
        throw MicrophoneError::coreAudio(e.code());
    }
    ORVO_TRACE("microphone feed running on device {}", feed->index);
}

void MicrophoneSink::stop() {
    stream_.reset();  // the stream ends before the buffer is reset
    decoder_.reset();
    lastPacket_.reset();
    buffer_->reset();
}

void MicrophoneSink::receive(const AudioPacket& packet) {
    if (!decoder_ || packet.channels != 1) return;
    // Opus decoding builds on the packets before. After sequence 41 only 42 of the same stream
    // continues; 43, a repeated 41 or a new stream starts the decoder afresh.
    if (lastPacket_ && (packet.stream != lastPacket_->stream || packet.sequence != lastPacket_->sequence + 1))
        decoder_->reset();
    lastPacket_ = Last{packet.stream, packet.sequence};
    std::size_t frames = 0;
    try {
        // The packet's own frame count is only a hint kept within the scratch buffer: 0 becomes 1,
        // 960 stays, 100,000 becomes 5,760.
        const auto room = static_cast<std::size_t>(std::clamp<std::int64_t>(packet.frames, 1, maxPacketFrames));
        frames = decoder_->decode(packet.payload, std::span<float>(decoded_).first(room));
    } catch (const AudioCodecError&) {
        return;
    }
    if (frames == 0) return;
    buffer_->add(std::span<const float>(decoded_).first(frames));
}

}  // namespace orvo
