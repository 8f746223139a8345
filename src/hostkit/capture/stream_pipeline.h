#pragma once
// A session's video path: a frame producer aimed at a capture target, an encoder, pacing
// by the tablet's acknowledgements, and the frames handed back through callbacks.
//
// The session drives it from the main executor; the implementation keeps its state on its
// own serial queue. Every entry point may be called from any thread.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

#include "hostkit/capture/capture_target.h"
#include "hostkit/capture/frame_source_kind.h"
#include "protocol/wire/session_records.h"
#include "protocol/wire/stream_request.h"
#include "protocol/wire/video_frame.h"

namespace orvo {

class StreamPipeline {
public:
    // Each may be called from any thread.
    struct Callbacks {
        std::function<void(VideoFrame)> send;           // one encoded frame to transmit
        std::function<std::int64_t()> queuedBytes;      // the connection's unsent bytes
        std::function<void(HostStats)> stats;           // once a second while streaming
        std::function<void(std::exception_ptr)> failure;  // capture stopped, or no encoder
    };

    // Makes a pipeline with its own queue and the producer of the given kind, at
    // Quality::balanced; nothing is captured before the first configure.
    using Factory = std::function<std::shared_ptr<StreamPipeline>(Callbacks, FrameSourceKind)>;

    virtual ~StreamPipeline() = default;

    // Clamps the quality, aims the producer at the target at its frame rate (a failure of
    // the producer is thrown and nothing else changes), then makes or updates the encoder;
    // the next frame is a key frame unless only the bitrate or the frame rate changed. The
    // newest picture of the new size, come before the encoder, is encoded at once.
    virtual asio::awaitable<void> configure(CaptureTarget target, Quality quality) = 0;
    // The highest frame number the tablet decoded; queued, returns at once.
    virtual void acknowledge(std::uint64_t frame) = 0;
    // Returns at once: the next encode is a key frame.
    virtual void requestKeyFrame() = 0;
    // As requestKeyFrame, counting every frame sent so far as acknowledged (a new connection).
    virtual void resync() = 0;
    // Stops the producer and drops the encoder and target; never fails, may take long.
    virtual asio::awaitable<void> stop() = 0;
};

}  // namespace orvo
