/*
 * Places packets in time and plays them from a ring of samples. The scheduler learns a delay from
 * recent transit times and decides whether a packet starts afresh, follows the queued audio,
 * follows after silence or is dropped. The timeline stamps each slot with its absolute position,
 * so render() can tell wanted audio from leftovers and fade around gaps. The gain stage works on
 * its own, buffer by buffer.
 */
#include "audio/playout.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "audio/audio_codec.h"

namespace orvo {

namespace audio {
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (!__builtin_add_overflow(a, b, &r)) return r;
    // Overflow needs both operands to have the same sign, so the sign of b tells which end was
    // passed.
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}
std::int64_t saturatingSub(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (!__builtin_sub_overflow(a, b, &r)) return r;
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}
std::optional<std::int64_t> framesFor(double nanos) {
    // 20,000,000 ns gives 960 frames.
    const double frames = std::trunc(nanos / 1e9 * sampleRate);
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (!std::isfinite(frames) || frames >= 9223372036854775808.0 || frames < -9223372036854775808.0)
        return std::nullopt;
    return static_cast<std::int64_t>(frames);
}
}  // namespace audio

// ---- scheduler

PlayoutScheduler::PlayoutScheduler(Settings settings)
    : settings_(settings), delay_(audio::saturatingAdd(settings.minimumDelay, settings.safety)) {
    // At least one entry, so the modulo and the percentile lookup in record() have something to
    // work on.
    const auto window = static_cast<std::size_t>(std::max(settings_.window, 1));
    transits_.reserve(window);
    sorted_.reserve(window);
}

void PlayoutScheduler::reset() {
    delay_ = audio::saturatingAdd(settings_.minimumDelay, settings_.safety);
    transits_.clear();
    next_ = 0;
}

// Keeps the last `window` transits, overwriting the oldest once full, and derives the delay from a
// sorted copy so that the ring keeps its order.
void PlayoutScheduler::record(std::int64_t transit) {
    const auto window = static_cast<std::size_t>(std::max(settings_.window, 1));
    if (transits_.size() < window) {
        transits_.push_back(transit);
    } else {
        transits_[next_] = transit;
        next_ = (next_ + 1) % window;
    }
    sorted_.assign(transits_.begin(), transits_.end());
    std::sort(sorted_.begin(), sorted_.end());
    const auto count = sorted_.size();
    // The 95th percentile: with 150 transits the index is 142, so the slowest seven do not raise
    // the delay.
    const auto index = std::min(count - 1, static_cast<std::size_t>(static_cast<double>(count) * 0.95));
    const std::int64_t wanted = std::min(
        std::max(audio::saturatingAdd(sorted_[index], settings_.safety), settings_.minimumDelay), settings_.maximumDelay);
    // The delay rises at once but falls slowly, by the decay share of the gap per packet: at 0.01,
    // from 200 ms towards 100 ms, the first step reaches 199 ms.
    if (delay_ >= wanted) {
        delay_ -= static_cast<std::int64_t>(static_cast<double>(delay_ - wanted) * settings_.decay);
    } else {
        delay_ = wanted;
    }
}

PlayoutScheduler::Decision PlayoutScheduler::decide(std::int64_t capture, std::int64_t arrival,
                                                    std::optional<std::int64_t> nextStart) {
    // Recorded first, so a slow packet is already placed with the delay it raised.
    record(audio::saturatingSub(arrival, capture));
    const std::int64_t ideal = audio::saturatingAdd(capture, delay_);
    const std::int64_t earliest = audio::saturatingAdd(arrival, settings_.lead);
    // If the next free position plays before this packet could be ready, the queue has run out and
    // the packet needs a new start.
    if (nextStart && *nextStart >= earliest) {
        const std::int64_t d = audio::saturatingSub(*nextStart, ideal);
        // The queue would play this packet too late; leaving it out lets the backlog shrink.
        if (d > settings_.tolerance) return Drop{};
        if (d >= -settings_.tolerance) return Append{};
        // A free position 50 ms before the ideal time gives 2,400 frames of silence. Negating as a
        // double avoids overflow at the lowest 64-bit value.
        const auto frames = audio::framesFor(-static_cast<double>(d));
        return AppendAfterSilence{frames.value_or(std::numeric_limits<std::int64_t>::max())};
    }
    return Start{std::max(ideal, earliest)};
}

// ---- timeline

PlayoutTimeline::PlayoutTimeline(int channels, std::int64_t capacity)
    : channels_(std::max(channels, 1)),
      capacity_(std::max<std::int64_t>(capacity, 1)),
      samples_(static_cast<std::size_t>(channels_ * capacity_), 0.0f),
      stamps_(static_cast<std::size_t>(capacity_), -1) {}

std::size_t PlayoutTimeline::slot(std::int64_t position) const {
    // The remainder keeps the sign of the position: with capacity 43,200, position -1 gives -1 and
    // so slot 43,199.
    const std::int64_t r = position % capacity_;
    return static_cast<std::size_t>(r < 0 ? r + capacity_ : r);
}

bool PlayoutTimeline::holds(std::int64_t position) const { return stamps_[slot(position)] == position; }

void PlayoutTimeline::reset() {
    // Clearing the stamps is enough, since render() outputs a sample only where its stamp matches.
    std::fill(stamps_.begin(), stamps_.end(), -1);
    gainSteps_ = 0;
}

void PlayoutTimeline::write(std::int64_t start, std::span<const float> interleaved, bool splice) {
    const std::int64_t floor = clock_ ? clock_->sample : 0;
    // The window is one capacity long, so no two positions inside it share a slot and audio still
    // to be played is not overwritten.
    const std::int64_t end = audio::saturatingAdd(floor, capacity_);
    if (splice) {
        for (int i = 0; i < fadeFrames; ++i) {
            const std::int64_t p = audio::saturatingAdd(start, i - fadeFrames);
            if (p < floor || !holds(p)) continue;
            // Runs from 239/240 down to 0 at the last position before `start`, where the new audio
            // begins at 0 too, so the two meet without a click.
            const float g = static_cast<float>(fadeFrames - 1 - i) / fadeFrames;
            float* frame = &samples_[slot(p) * static_cast<std::size_t>(channels_)];
            for (int c = 0; c < channels_; ++c) frame[c] *= g;
        }
    }
    const auto frames = static_cast<std::int64_t>(interleaved.size() / static_cast<std::size_t>(channels_));
    for (std::int64_t i = 0; i < frames; ++i) {
        const std::int64_t p = audio::saturatingAdd(start, i);
        if (p < floor || p >= end) continue;
        const float g = (splice && i < fadeFrames) ? static_cast<float>(i) / fadeFrames : 1.0f;
        const std::size_t s = slot(p);
        for (int c = 0; c < channels_; ++c)
            samples_[s * static_cast<std::size_t>(channels_) + static_cast<std::size_t>(c)] =
                interleaved[static_cast<std::size_t>(i * channels_ + c)] * g;
        stamps_[s] = p;
    }
}

void PlayoutTimeline::render(std::int64_t start, std::int64_t nanos, std::span<float> out, int outChannels) {
    // Set before any early return, because write() and the packet scheduling measure from it.
    clock_ = Clock{start, nanos};
    if (outChannels < 1) return;
    const auto frames = out.size() / static_cast<std::size_t>(outChannels);
    for (std::size_t f = 0; f < frames; ++f) {
        const std::int64_t p = audio::saturatingAdd(start, static_cast<std::int64_t>(f));
        const bool here = holds(p);
        // Looks 240 frames ahead so that the fade-out ends with the audio: if the last held
        // position is 999, the gain starts falling at 760 and reaches 0 at 999. After a gap it
        // climbs back by one step a frame.
        if (here && holds(audio::saturatingAdd(p, fadeFrames))) {
            gainSteps_ = std::min(fadeFrames, gainSteps_ + 1);
        } else {
            gainSteps_ = std::max(0, gainSteps_ - 1);
        }
        const float gain = static_cast<float>(gainSteps_) / fadeFrames;
        float* o = &out[f * static_cast<std::size_t>(outChannels)];
        const float* in = &samples_[slot(p) * static_cast<std::size_t>(channels_)];
        for (int c = 0; c < outChannels; ++c) o[c] = (here && c < channels_) ? in[c] * gain : 0.0f;
    }
}

// ---- automatic gain

void AutomaticGain::process(std::span<float> samples) {
    if (samples.empty()) return;
    double sum = 0;
    for (float x : samples) sum += static_cast<double>(x) * x;
    const float level = static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
    // Quiet buffers leave the gain where it is, so background noise is not pulled up.
    if (level > noiseFloor) {
        const float wanted = std::clamp(target / level, 1.0f, maxGain);
        // Falls fast and rises slowly: from gain 2, a level of 0.25 wants 1 and gives 1.5, while
        // 0.03125 wants 4 and gives 2.08.
        gain_ += (wanted - gain_) * (gain_ > wanted ? 0.5f : 0.04f);
    }
    double outSum = 0;
    for (float& x : samples) {
        float y = x * gain_;
        const float magnitude = std::fabs(y);
        // Above 0.8 the curve bends so that the result does not pass 1: a magnitude of 1.0 becomes
        // about 0.95.
        if (magnitude > 0.8f) y = std::copysign(0.8f + 0.2f * std::tanh((magnitude - 0.8f) / 0.2f), y);
        x = y;
        outSum += static_cast<double>(y) * y;
    }
    const double rms = std::sqrt(outSum / static_cast<double>(samples.size()));
    // The lower bound keeps the logarithm finite; pure silence reads -120 dB.
    outputLevel_ = static_cast<float>(20 * std::log10(std::max(0.000001, rms)));
}

}  // namespace orvo
