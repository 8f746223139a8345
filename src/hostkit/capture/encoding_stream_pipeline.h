#pragma once
// The stream pipeline: a producer's pictures paced by the tablet's acknowledgements and the
// connection's send queue, encoded, and handed to the session as video frames; key frames
// on request, two refreshes of a still picture, statistics every second.
//
// Its state lives on its serial queue ("orvo.pipeline", a strand over the compute
// executor). Producer operations (apply, stop, with the queue step that follows each) run
// one at a time in call order. Pictures, encoder completions and timers hold the pipeline
// weakly.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/steady_timer.hpp>

#include "hostkit/capture/frame_sources.h"
#include "hostkit/capture/stream_pipeline.h"
#include "hostkit/capture/video_encoder.h"
#include "runtime/executor.h"

namespace orvo {

struct StreamPipelineTimings {
    std::chrono::steady_clock::duration refreshDelay = std::chrono::milliseconds(250);
    std::chrono::steady_clock::duration statsInterval = std::chrono::seconds(1);
};

class EncodingStreamPipeline final : public StreamPipeline,
                                     public std::enable_shared_from_this<EncodingStreamPipeline> {
public:
    using Timings = StreamPipelineTimings;
    // At most this many frames sent-but-unacknowledged or inside the encoder.
    static constexpr std::int64_t maxInFlight = 4;
    static constexpr std::int64_t queuedBytesFloor = 262'144;

    static std::shared_ptr<EncodingStreamPipeline> make(const Executor& compute, Callbacks callbacks,
                                                        FrameSourceKind kind, const FrameSourceFactory& sources,
                                                        VideoEncoder::Factory encoders, Timings timings = {});
    static Factory factory(const Executor& compute, FrameSourceFactory sources, VideoEncoder::Factory encoders,
                           Timings timings = {});
    ~EncodingStreamPipeline() override;

    asio::awaitable<void> configure(CaptureTarget target, Quality quality) override;
    void acknowledge(std::uint64_t frame) override;
    void requestKeyFrame() override;
    void resync() override;
    asio::awaitable<void> stop() override;

    // Work posted here runs after everything already queued for the pipeline's state.
    const SerialQueue& queue() const { return queue_; }

private:
    struct Counters {
        std::int64_t captured = 0;
        std::int64_t encoded = 0;
        std::int64_t skipped = 0;
        std::int64_t bytes = 0;
        std::int64_t encodeMicros = 0;
        std::uint64_t since = 0;
    };

    EncodingStreamPipeline(const Executor& compute, Callbacks callbacks, VideoEncoder::Factory encoders,
                           Timings timings);
    // Runs `op` after every producer operation called before it; rethrows its error.
    asio::awaitable<void> inOrder(std::function<asio::awaitable<void>()> op);
    void configureOnQueue(const CaptureTarget& target, const Quality& quality);
    void captured(Picture picture);
    bool canEncode() const;
    void encode(const PixelBuffer& buffer, std::uint64_t captureTime);
    void completed(VideoEncoder::Result result, std::uint32_t stream, VideoCodec codec, std::uint64_t captureTime,
                   CaptureTarget target);
    void keyFrameNow();
    void scheduleRefresh();
    void refresh(std::uint64_t generation);
    void startStatsTimer();
    void reportStats();

    SerialQueue queue_;
    const Callbacks callbacks_;
    const VideoEncoder::Factory encoders_;
    const Timings timings_;
    std::shared_ptr<FrameSource> source_;  // set once by make()
    std::mutex orderMutex_;
    std::shared_ptr<class Latch> lastOperation_;  // opens when the last producer operation called has ended

    // Below: only on queue_.
    std::shared_ptr<VideoEncoder> encoder_;
    Quality quality_ = Quality::balanced;
    std::optional<CaptureTarget> target_;
    std::uint32_t stream_ = 0;
    std::uint64_t lastSent_ = 0;
    std::uint64_t lastAcked_ = 0;
    std::int64_t encoding_ = 0;
    bool forceKeyFrame_ = true;
    std::optional<Picture> pending_;
    std::optional<Picture> lastPicture_;
    std::optional<Picture> newest_;  // of another size than the target in force, or before an encoder
    int refreshesLeft_ = 0;
    std::uint64_t lastEncoderTime_ = 0;
    asio::steady_timer refreshTimer_;
    std::uint64_t refreshGeneration_ = 0;  // of the refresh that may fire
    asio::steady_timer statsTimer_;
    Counters counters_;
};

}  // namespace orvo
