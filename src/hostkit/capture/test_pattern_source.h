#pragma once
// The producer of a test-pattern session: a grid, a border, a moving disc and a caption
// with the size and a picture counter, drawn with cairo into pooled BGRA buffers at the
// asked frame rate, at most 30 pictures a second.
//
// Drawing runs on the source's own serial queue over the compute executor; the picture
// callback is called there and must return quickly.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <asio/steady_timer.hpp>

#include "hostkit/capture/frame_source.h"
#include "media/picture.h"
#include "runtime/executor.h"

namespace orvo {

class TestPatternSource final : public FrameSource, public std::enable_shared_from_this<TestPatternSource> {
public:
    static constexpr std::int64_t maxFramesPerSecond = 30;

    static std::shared_ptr<TestPatternSource> make(const Executor& compute, std::function<void(Picture)> onFrame);
    ~TestPatternSource() override;

    // Only the target's pixel size is used. Never fails; a size the pool cannot hold draws nothing.
    asio::awaitable<void> apply(CaptureTarget target, std::int64_t framesPerSecond) override;
    asio::awaitable<void> stop() override;

    // The pattern's measures, in pixels and points.
    static std::int64_t gridSpacing(std::int64_t width);
    static std::int64_t captionSize(std::int64_t height);
    static std::string caption(std::int64_t width, std::int64_t height, std::int64_t frame);
    // Draws picture number `frame` into a BGRA buffer; false when cairo cannot use it.
    static bool draw(const PixelBuffer& buffer, std::int64_t frame);

private:
    TestPatternSource(const Executor& compute, std::function<void(Picture)> onFrame);
    void startTimer(std::chrono::steady_clock::duration interval);
    void tick(std::uint64_t generation);
    void drawOne();

    SerialQueue queue_;
    std::function<void(Picture)> onFrame_;
    // Below: only on queue_.
    asio::steady_timer timer_;
    std::uint64_t generation_ = 0;  // of the running timer; 0 while stopped
    std::uint64_t starts_ = 0;
    std::chrono::steady_clock::duration interval_{};
    std::unique_ptr<class PixelBufferPool> pool_;
    std::int64_t width_ = 0;
    std::int64_t height_ = 0;
    std::int64_t frame_ = 0;
};

}  // namespace orvo
