/*
 * Picks the producer for a session: the test pattern, the screen factory passed in, or, when that
 * factory is empty, a source whose apply throws CaptureUnavailable.
 */
#include "hostkit/capture/frame_sources.h"

#include "hostkit/capture/capture_unavailable.h"
#include "hostkit/capture/test_pattern_source.h"

namespace orvo {

namespace {

class UnavailableFrameSource final : public FrameSource {
public:
    asio::awaitable<void> apply(CaptureTarget, std::int64_t) override {
        throw CaptureUnavailable();
        // Never reached, but it makes apply a coroutine, so the error surfaces when the result is
        // awaited and not at the call.
        co_return;
    }
    asio::awaitable<void> stop() override { co_return; }
};

}  // namespace

FrameSourceFactory standardFrameSources(const Executor& compute, FrameSourceFactory screen) {
    return [compute, screen](FrameSourceKind kind, FrameSourceCallbacks callbacks) -> std::shared_ptr<FrameSource> {
        if (kind == FrameSourceKind::testPattern) return TestPatternSource::make(compute, std::move(callbacks.onFrame));
        if (screen) return screen(kind, std::move(callbacks));
        return std::make_shared<UnavailableFrameSource>();
    };
}

}  // namespace orvo
