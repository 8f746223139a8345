#pragma once
// A stream pipeline for tests: records every call in the call log, lets the test script
// configure and stop (pass, fail, gate, hang), and fire the callbacks the session gave it.
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "hostkit/capture/stream_pipeline.h"
#include "platform/memory/call_script.h"

namespace orvo {

class MemoryStreamPipeline final : public StreamPipeline {
public:
    explicit MemoryStreamPipeline(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

    // A factory that hands out this one pipeline and keeps the callbacks and kind it gets.
    static Factory factoryFor(std::shared_ptr<MemoryStreamPipeline> pipeline);

    asio::awaitable<void> configure(CaptureTarget target, Quality quality) override;
    void acknowledge(std::uint64_t frame) override;
    void requestKeyFrame() override;
    void resync() override;
    asio::awaitable<void> stop() override;

    CallScript configureScript;
    CallScript stopScript;

    // Every configure call as it arrived (the quality unclamped), failed ones included.
    std::vector<std::pair<CaptureTarget, Quality>> configured() const;
    std::optional<FrameSourceKind> kind() const;
    // The callbacks the session gave; empty before the factory ran.
    Callbacks callbacks() const;

private:
    std::shared_ptr<CallLog> log_;
    mutable std::mutex mutex_;
    Callbacks callbacks_;
    std::optional<FrameSourceKind> kind_;
    std::vector<std::pair<CaptureTarget, Quality>> configured_;
};

}  // namespace orvo
