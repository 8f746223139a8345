#pragma once
// Plays received Opus packets: schedules each on a sample timeline with an adaptive delay,
// and renders the timeline from an output's real-time callback. receive(), play() and stop()
// come from one thread of the owner's choosing; render() from the output's thread.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "audio/audio_codec.h"
#include "audio/playout.h"
#include "protocol/wire/audio_packet.h"

namespace orvo {

class PacketPlayer {
public:
    // Throws the decoder's AudioCodecError. The timeline holds the longest delay plus 0.5 s.
    explicit PacketPlayer(int channels, PlayoutScheduler::Settings settings = {});

    void play() { playing_ = true; }
    // Silence, and a clean state to play again from.
    void stop();

    // One packet with its capture and arrival times on the receiver's clock.
    void receive(const AudioPacket& packet, std::int64_t capture, std::int64_t arrival);

    // Real-time: fills `out` (interleaved, channels() per frame) from timeline position
    // `sampleTime`, its first frame playing at `nanos`. Never allocates or waits: zeros when
    // stopped or when receive() holds the timeline (counted). Returns false for silence.
    bool render(std::int64_t sampleTime, std::int64_t nanos, std::span<float> out);

    // Added to arrival times and to when the next free position plays.
    void setOutputLatency(std::int64_t nanos) { outputLatency_ = nanos; }
    std::int64_t delay() const { return scheduler_.delay(); }
    int channels() const { return channels_; }
    std::uint64_t renderContentions() const { return contentions_.load(std::memory_order_relaxed); }

private:
    int channels_;
    std::int64_t outputLatency_ = 0;
    PlayoutScheduler scheduler_;
    OpusDecoder decoder_;
    std::mutex timelineMutex_;
    PlayoutTimeline timeline_;
    std::atomic<bool> playing_{false};
    std::atomic<std::uint64_t> contentions_{0};
    std::optional<std::int64_t> endSample_;
    struct Last { std::uint32_t stream; std::uint64_t sequence; };
    std::optional<Last> lastPacket_;
    bool discontinuity_ = false;
    std::vector<float> decoded_;
};

}  // namespace orvo
