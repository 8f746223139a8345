#pragma once
// A timestamped first-in-first-out store of interleaved samples that turns irregular
// capture fragments into whole packets. Times are nanoseconds.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orvo {

class PCMQueue {
public:
    static constexpr std::uint64_t maxDriftNanos = 30'000'000;
    static constexpr std::size_t maxBufferedFrames = 12'000;

    struct Block {
        std::vector<float> samples;
        std::uint64_t time = 0;
    };

    explicit PCMQueue(int channels);

    // Samples whose first frame was captured at `time`. A time more than 30 ms off where the
    // queued samples end empties the queue first; otherwise the samples follow without a gap.
    // At most 12,000 frames stay (the oldest go).
    void push(std::span<const float> interleaved, std::uint64_t time);
    // The oldest `frames` frames and their time, or nothing (queue unchanged) when fewer wait.
    std::optional<Block> pop(std::size_t frames);
    // Pops into `out` (frames × channels samples) without allocating; returns the time.
    std::optional<std::uint64_t> pop(std::span<float> out);
    // Empties the queue, keeping its room; the next push sets the time.
    void reset() { samples_.clear(); }

    std::size_t bufferedFrames() const { return samples_.size() / static_cast<std::size_t>(channels_); }
    std::uint64_t headTime() const { return headTime_; }
    int channels() const { return channels_; }

private:
    void dropFront(std::size_t frames);

    int channels_;
    std::vector<float> samples_;
    std::uint64_t headTime_ = 0;
};

}  // namespace orvo
