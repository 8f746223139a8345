/*
 * Writes each pipeline call to the call log, while configure and stop also await a script that
 * decides how they end. The mutex guards the callbacks, kind and recorded configurations, which a
 * test may read from another thread. It is released before any script is awaited.
 */
#include "hostkit/capture/memory_stream_pipeline.h"

#include <fmt/format.h>

namespace orvo {

StreamPipeline::Factory MemoryStreamPipeline::factoryFor(std::shared_ptr<MemoryStreamPipeline> pipeline) {
    // Calling the factory again returns the same object with new callbacks and kind;
    // configurations recorded so far remain.
    return [pipeline](Callbacks callbacks, FrameSourceKind kind) -> std::shared_ptr<StreamPipeline> {
        {
            std::lock_guard lock(pipeline->mutex_);
            pipeline->callbacks_ = std::move(callbacks);
            pipeline->kind_ = kind;
        }
        pipeline->log_->add(fmt::format("pipeline.make {}", rawValue(kind)));
        return pipeline;
    };
}

asio::awaitable<void> MemoryStreamPipeline::configure(CaptureTarget target, Quality quality) {
    {
        std::lock_guard lock(mutex_);
        configured_.emplace_back(target, quality);
    }
    log_->add(fmt::format("pipeline.configure {} {} {}x{} {}", target.displayID, describe(target.sourceRect),
                          target.pixelWidth, target.pixelHeight, json::encode(quality)));
    // The arguments are recorded before this point, so a failing script still leaves its trace.
    // "pipeline.configured" appears only when the script returns normally.
    co_await configureScript.run();
    log_->add("pipeline.configured");
}

void MemoryStreamPipeline::acknowledge(std::uint64_t frame) {
    log_->add(fmt::format("pipeline.acknowledge {}", frame));
}

void MemoryStreamPipeline::requestKeyFrame() {
    log_->add("pipeline.requestKeyFrame");
}

void MemoryStreamPipeline::resync() {
    log_->add("pipeline.resync");
}

asio::awaitable<void> MemoryStreamPipeline::stop() {
    log_->add("pipeline.stop");
    co_await stopScript.run();
    log_->add("pipeline.stopped");
}

std::vector<std::pair<CaptureTarget, Quality>> MemoryStreamPipeline::configured() const {
    std::lock_guard lock(mutex_);
    return configured_;
}

std::optional<FrameSourceKind> MemoryStreamPipeline::kind() const {
    std::lock_guard lock(mutex_);
    return kind_;
}

StreamPipeline::Callbacks MemoryStreamPipeline::callbacks() const {
    std::lock_guard lock(mutex_);
    return callbacks_;
}

}  // namespace orvo
