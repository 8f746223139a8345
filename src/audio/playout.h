#pragma once
// The receiving end of the audio stream: when to play a packet (PlayoutScheduler), where
// its samples wait and how they fade (PlayoutTimeline), and a level stage (AutomaticGain).
// Times are signed nanoseconds of the receiver's clock; positions are absolute frames.
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace orvo {

namespace audio {
// Saturating arithmetic for differences of clock values another machine chose.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b);
std::int64_t saturatingSub(std::int64_t a, std::int64_t b);
// ns / 1e9 * 48,000 cut toward zero, or nothing when that is not a finite 64-bit number.
std::optional<std::int64_t> framesFor(double nanos);
}  // namespace audio

// The scheduler's timings, nanoseconds.
struct PlayoutSettings {
    std::int64_t tolerance = 20'000'000;
    std::int64_t safety = 20'000'000;
    std::int64_t minimumDelay = 80'000'000;
    std::int64_t maximumDelay = 400'000'000;
    std::int64_t lead = 10'000'000;
    int window = 150;
    double decay = 0.01;
};

class PlayoutScheduler {
public:
    using Settings = PlayoutSettings;

    struct Start { std::int64_t at; friend bool operator==(const Start&, const Start&) = default; };
    struct AppendAfterSilence { std::int64_t frames; friend bool operator==(const AppendAfterSilence&, const AppendAfterSilence&) = default; };
    struct Append { friend bool operator==(const Append&, const Append&) = default; };
    struct Drop { friend bool operator==(const Drop&, const Drop&) = default; };
    using Decision = std::variant<Start, AppendAfterSilence, Append, Drop>;

    explicit PlayoutScheduler(Settings settings = {});

    // Records the packet's transit and says where it goes. `nextStart` is when the next free
    // timeline position plays, nothing when nothing is queued.
    Decision decide(std::int64_t capture, std::int64_t arrival, std::optional<std::int64_t> nextStart);
    void reset();

    const Settings& settings() const { return settings_; }
    std::int64_t delay() const { return delay_; }

private:
    void record(std::int64_t transit);

    Settings settings_;
    std::int64_t delay_;
    std::vector<std::int64_t> transits_;
    std::vector<std::int64_t> sorted_;
    std::size_t next_ = 0;
};

class PlayoutTimeline {
public:
    static constexpr int fadeFrames = 240;
    struct Clock {
        std::int64_t sample;
        std::int64_t nanos;
        friend bool operator==(const Clock&, const Clock&) = default;
    };

    PlayoutTimeline(int channels, std::int64_t capacity);

    // Stores `frames` interleaved frames from position `start`. A splice fades the queued audio
    // of the 240 positions before `start` out and the new audio in. Positions already played
    // or beyond the window are skipped.
    void write(std::int64_t start, std::span<const float> interleaved, bool splice);
    // Fills `out` (interleaved, `outChannels` per frame) from position `start`, the first frame
    // playing at `nanos`, and keeps that as the clock. Never allocates.
    void render(std::int64_t start, std::int64_t nanos, std::span<float> out, int outChannels);
    // Forgets every sample and the gain; the clock stays.
    void reset();

    std::optional<Clock> clock() const { return clock_; }
    float gain() const { return static_cast<float>(gainSteps_) / fadeFrames; }
    int channels() const { return channels_; }
    std::int64_t capacity() const { return capacity_; }

private:
    std::size_t slot(std::int64_t position) const;
    bool holds(std::int64_t position) const;

    int channels_;
    std::int64_t capacity_;
    std::vector<float> samples_;
    std::vector<std::int64_t> stamps_;
    int gainSteps_ = 0;  // the gain in 240ths, so that a fade ends exactly at 0 or 1
    std::optional<Clock> clock_;
};

class AutomaticGain {
public:
    float target = 0.125f;
    float maxGain = 12;
    float noiseFloor = 0.002f;

    // In place; an empty buffer changes nothing.
    void process(std::span<float> samples);
    float gain() const { return gain_; }
    float outputLevel() const { return outputLevel_; }

private:
    float gain_ = 2;
    float outputLevel_ = -120;
};

}  // namespace orvo
