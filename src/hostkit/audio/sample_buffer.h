#pragma once
// The microphone samples between the audio queue (add) and the feed device's real-time
// callback (render): a backlog against network jitter, 5 ms ramps at start and stop, a cut
// to the newest 120 ms beyond one second, and only part of long silences kept. All storage
// is fixed at construction; render() never allocates or waits.
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace orvo {

class SampleBuffer {
public:
    static constexpr int chunk = 480;                // 10 ms
    static constexpr int fade = 240;                 // 5 ms
    static constexpr std::int64_t primeLevel = 5'760;  // 120 ms
    static constexpr std::int64_t maxBacklog = 48'000;
    static constexpr std::int64_t releaseLevel = 9'600;
    static constexpr int maxHeld = 6;
    static constexpr int holdAfter = 8;  // silent chunks queued before holding starts
    static constexpr float noiseGrowth = 1.0017f;
    static constexpr float noiseCeiling = 0.01f;
    // Room beyond the longest backlog plus one packet (120 ms) and the held chunks.
    static constexpr std::int64_t capacity = 65'536;

    SampleBuffer();

    void reset();
    // Mono samples of one decoded packet, from the audio queue.
    void add(std::span<const float> samples);
    // The real-time callback's buffer. Zeros while not primed, and when add() holds the
    // buffer at that moment (counted).
    void render(std::span<float> out);

    std::uint64_t contentions() const { return contentions_.load(std::memory_order_relaxed); }
    // For tests, from the audio queue.
    std::int64_t backlog();
    int heldChunks();
    bool primed();

private:
    void addChunk(std::span<const float> chunk);  // under mutex_
    void append(std::span<const float> samples);  // under mutex_
    void flushHeld();                             // under mutex_

    std::mutex mutex_;
    std::vector<float> ring_;
    std::int64_t write_ = 0;  // positions ever written and read
    std::int64_t read_ = 0;
    bool primed_ = false;
    int fadeIn_ = 0;
    float noise_ = 0.01f;
    int silentRun_ = 0;
    std::array<std::array<float, chunk>, maxHeld + 1> held_{};
    int heldFirst_ = 0;
    int heldCount_ = 0;
    std::atomic<std::uint64_t> contentions_{0};
};

}  // namespace orvo
