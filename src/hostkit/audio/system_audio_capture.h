#pragma once
// Records what the computer plays (the monitor of the sink the system sound goes to), cuts
// it into 20 ms blocks, and hands each audible block to its owner as one stereo Opus packet.
// Fragments, the encoder and the block state live on the capture queue (a strand of the
// compute executor); start() and stop() block their caller only for the sound server's
// calls (at most its call limit each) and never wait for the queue.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_codec.h"
#include "audio/pcm_queue.h"
#include "platform/sound_server.h"
#include "protocol/wire/audio_packet.h"
#include "runtime/executor.h"

namespace orvo {

class SystemAudioCapture : public std::enable_shared_from_this<SystemAudioCapture> {
public:
    using OnPacket = std::function<void(AudioPacket)>;

    // Samples at or below this magnitude are silence.
    static constexpr float silenceLevel = 3e-5f;
    // The capture clock follows the sound server's frame count and is re-anchored to the
    // monotonic clock only when the two drift apart by more than this.
    static constexpr std::int64_t reanchorNanos = 20'000'000;

    static std::shared_ptr<SystemAudioCapture> make(std::shared_ptr<platform::SoundServer> server, Executor compute,
                                                    OnPacket onPacket);

    // The sink whose monitor is recorded from the next start on; nothing for the default
    // output. The mute sets its own null sink here while it redirects the system's sound.
    void setSink(std::optional<std::string> sink);

    // Does nothing while capturing. Throws platform::SoundServerError (no output, the server
    // unreachable or slow) or AudioCodecError::unavailable (no encoder); then nothing runs.
    void start();
    // Does nothing while stopped; never throws.
    void stop();
    bool running() const;

private:
    SystemAudioCapture(std::shared_ptr<platform::SoundServer> server, Executor compute, OnPacket onPacket);

    void handleFragment(std::uint64_t token, const std::vector<float>& samples, int channels, std::int64_t arrivalNanos);
    void handleEnd(std::uint64_t token, const std::string& reason);
    std::string sourceToRecord();

    std::shared_ptr<platform::SoundServer> server_;
    SerialQueue queue_;
    OnPacket onPacket_;

    mutable std::mutex streamMutex_;
    std::unique_ptr<platform::SoundStream> stream_;
    std::uint64_t streamToken_ = 0;  // tells a late end of an old stream from the current one
    std::uint64_t endedToken_ = 0;   // the server ended this stream before start() stored it
    std::optional<std::string> sink_;

    // On the queue.
    std::uint64_t activeToken_ = 0;  // the stream whose fragments count; 0 after a stop
    std::shared_ptr<OpusEncoder> encoder_;
    PCMQueue pending_{2};
    std::uint32_t streamID_ = 0;
    std::uint64_t sequence_ = 0;
    std::vector<float> interleaved_;
    std::vector<float> block_;
    struct Anchor {
        std::uint64_t time;
        std::uint64_t frames;
    };
    std::optional<Anchor> anchor_;
};

}  // namespace orvo
