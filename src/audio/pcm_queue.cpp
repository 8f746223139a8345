/*
 * Joins captured fragments into one run of samples with a single time, headTime_, for its first
 * frame. push() appends at the back, and both forms of pop() take from the front through
 * dropFront(), which moves headTime_ along with the samples.
 */
#include "audio/pcm_queue.h"

#include <algorithm>

#include "audio/audio_codec.h"

namespace orvo {

PCMQueue::PCMQueue(int channels) : channels_(std::max(channels, 1)) {
    samples_.reserve(maxBufferedFrames * static_cast<std::size_t>(channels_));
}

void PCMQueue::push(std::span<const float> interleaved, std::uint64_t time) {
    if (!samples_.empty()) {
        // 480 frames queued at 48 kHz end 10 ms after headTime_. A smaller drift is ignored, so
        // times handed out follow the sample count, not the jitter of capture.
        const std::uint64_t expected = headTime_ + audio::durationNanos(bufferedFrames());
        const std::uint64_t drift = time > expected ? time - expected : expected - time;
        if (drift > maxDriftNanos) samples_.clear();
    }
    if (samples_.empty()) headTime_ = time;
    samples_.insert(samples_.end(), interleaved.begin(), interleaved.end());
    if (bufferedFrames() > maxBufferedFrames) dropFront(bufferedFrames() - maxBufferedFrames);
}

std::optional<PCMQueue::Block> PCMQueue::pop(std::size_t frames) {
    if (bufferedFrames() < frames) return std::nullopt;
    Block block;
    block.samples.resize(frames * static_cast<std::size_t>(channels_));
    // The check above guarantees a value here.
    block.time = *pop(block.samples);
    return block;
}

std::optional<std::uint64_t> PCMQueue::pop(std::span<float> out) {
    const std::size_t frames = out.size() / static_cast<std::size_t>(channels_);
    if (bufferedFrames() < frames) return std::nullopt;
    const std::uint64_t time = headTime_;
    std::copy_n(samples_.begin(), frames * static_cast<std::size_t>(channels_), out.begin());
    dropFront(frames);
    return time;
}

// The caller makes sure that at least `frames` frames are queued.
void PCMQueue::dropFront(std::size_t frames) {
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(frames * static_cast<std::size_t>(channels_)));
    headTime_ += audio::durationNanos(frames);
}

}  // namespace orvo
