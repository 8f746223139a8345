/*
 * Turns received packets into sound: receive() has the scheduler pick a place, decodes the packet
 * and writes it to the timeline, and render() copies the timeline to the output. The two threads
 * share the timeline under timelineMutex_, while the scheduling and decoding state is changed on
 * the receiving side alone. Each render() that gets the lock also sets the clock receive() plans
 * against, so packets that come before the first one are not queued.
 */
#include "audio/packet_player.h"

#include <algorithm>
#include <cmath>

#include "common/log/log.h"

namespace orvo {

namespace {
std::int64_t timelineCapacity(const PlayoutScheduler::Settings& s) {
    // With the default 400 ms maximum delay this is 19,200 + 24,000 = 43,200 frames.
    return audio::framesFor(static_cast<double>(s.maximumDelay)).value_or(0) + 24'000;
}
}  // namespace

PacketPlayer::PacketPlayer(int channels, PlayoutScheduler::Settings settings)
    : channels_(channels),
      scheduler_(settings),
      decoder_(channels),
      timeline_(channels, timelineCapacity(settings)) {
    decoded_.resize(static_cast<std::size_t>(5760 * channels));
}

void PacketPlayer::stop() {
    // Cleared before the timeline, so that later callbacks give silence without trying the lock.
    playing_ = false;
    {
        std::lock_guard lock(timelineMutex_);
        timeline_.reset();
    }
    endSample_.reset();
    lastPacket_.reset();
    discontinuity_ = false;
    scheduler_.reset();
    decoder_.reset();
}

void PacketPlayer::receive(const AudioPacket& packet, std::int64_t capture, std::int64_t arrival) {
    if (packet.channels != channels_) return;
    // Any step but +1 within one stream counts as a break, so a lost, repeated or late packet
    // resets the decoder, whose state carries over from packet to packet. The next write is then
    // faded in.
    if (lastPacket_ && (packet.stream != lastPacket_->stream || packet.sequence != lastPacket_->sequence + 1)) {
        decoder_.reset();
        discontinuity_ = true;
    }
    lastPacket_ = Last{packet.stream, packet.sequence};

    std::optional<PlayoutTimeline::Clock> clock;
    {
        std::lock_guard lock(timelineMutex_);
        clock = timeline_.clock();
    }
    if (!clock) return;

    std::optional<std::int64_t> nextStart;
    if (endSample_) {
        const double ahead =
            std::trunc(static_cast<double>(audio::saturatingSub(*endSample_, clock->sample)) / audio::sampleRate * 1e9);
        // Converting a double outside the 64-bit range is undefined, so a larger distance leaves
        // nextStart empty.
        if (std::fabs(ahead) < 9.2e18)
            nextStart = audio::saturatingAdd(audio::saturatingAdd(clock->nanos, static_cast<std::int64_t>(ahead)), outputLatency_);
    }

    std::int64_t position = 0;
    const auto decision = scheduler_.decide(capture, audio::saturatingAdd(arrival, outputLatency_), nextStart);
    if (const auto* start = std::get_if<PlayoutScheduler::Start>(&decision)) {
        // The decision's time includes the output latency, as both times passed in did; it comes
        // off again before the distance to the clock becomes frames. 100 ms past the clock is
        // 4,800 frames.
        const auto offset = audio::framesFor(
            static_cast<double>(audio::saturatingSub(audio::saturatingSub(start->at, outputLatency_), clock->nanos)));
        if (!offset) return;  // a time that is no sample position: skipped, never converted
        position = audio::saturatingAdd(clock->sample, *offset);
    } else if (const auto* silence = std::get_if<PlayoutScheduler::AppendAfterSilence>(&decision)) {
        if (!endSample_) return;
        position = audio::saturatingAdd(*endSample_, silence->frames);
    } else if (std::holds_alternative<PlayoutScheduler::Append>(decision)) {
        if (!endSample_) return;
        position = *endSample_;
    } else {
        // endSample_ stays, so the next packet may land right after audio it does not continue and
        // needs a fade.
        discontinuity_ = true;
        return;
    }

    std::size_t frames = 0;
    try {
        // The frame count comes from the packet, so it is held to the 5,760 frames decoded_ has
        // room for.
        const auto room = static_cast<std::size_t>(std::clamp<std::int64_t>(packet.frames, 1, 5760));
        frames = decoder_.decode(packet.payload, std::span<float>(decoded_).first(room * static_cast<std::size_t>(channels_)));
    } catch (const std::exception& e) {
        Logger::audio().error("Decode failed: {}", e.what());
        return;
    }
    if (frames == 0) return;

    // Taken only once there are samples to write; a failed or empty decode leaves the flag for the
    // next packet.
    const bool splice = std::exchange(discontinuity_, false);
    {
        std::lock_guard lock(timelineMutex_);
        timeline_.write(position, std::span<const float>(decoded_).first(frames * static_cast<std::size_t>(channels_)), splice);
    }
    endSample_ = audio::saturatingAdd(position, static_cast<std::int64_t>(frames));
}

bool PacketPlayer::render(std::int64_t sampleTime, std::int64_t nanos, std::span<float> out) {
    if (playing_.load(std::memory_order_acquire)) {
        std::unique_lock lock(timelineMutex_, std::try_to_lock);
        if (lock.owns_lock()) {
            timeline_.render(sampleTime, nanos, out, channels_);
            return true;
        }
        contentions_.fetch_add(1, std::memory_order_relaxed);
    }
    std::fill(out.begin(), out.end(), 0.0f);
    return false;
}

}  // namespace orvo
