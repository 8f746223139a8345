/*
 * Plays stereo packets through PulseAudio. receive() gives each packet a play time on the local
 * clock and hands it to player_, from which the stream's callback pulls samples.
 */
#include "audio_out.h"

#include <chrono>

#include "platform/linux/pulse_sound_server.h"

namespace orvo::tablet {

namespace {
constexpr int targetFrames = 960;

std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}  // namespace

AudioOut::AudioOut(const std::string& sink) : server_(std::make_shared<platform::PulseSoundServer>()) {
    platform::PlaybackOptions options;
    options.sink = sink;
    options.channels = 2;
    options.targetFrames = targetFrames;
    options.name = "orvo-tablet";
    platform::PlaybackCallbacks callbacks;
    callbacks.render = [this](std::span<float> out) {
        // Samples are interleaved, so 1,920 floats are 960 frames.
        const auto frames = static_cast<std::int64_t>(out.size() / 2);
        // What we write now plays after what the server holds (about one target length).
        const auto playsAt = now() + static_cast<std::int64_t>(audio::durationNanos(targetFrames));
        player_.render(rendered_.fetch_add(frames, std::memory_order_relaxed), playsAt, out);
    };
    player_.play();
    stream_ = server_->playback(options, std::move(callbacks));
}

// The callback uses player_ through this, so the stream must end first.
AudioOut::~AudioOut() { stream_.reset(); }

void AudioOut::receive(const AudioPacket& packet) {
    const auto arrival = now();
    const auto capture = static_cast<std::int64_t>(packet.captureTime);
    const auto transit = audio::saturatingSub(arrival, capture);
    // The shortest transit seen sets the offset: after 50, 40 and 45 it is 40, and the third
    // packet arrives 5 after its play time.
    if (!offset_ || transit < *offset_) offset_ = transit;
    player_.receive(packet, audio::saturatingAdd(capture, *offset_), arrival);
}

}  // namespace orvo::tablet
