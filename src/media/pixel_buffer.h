#pragma once
// A picture's pixels: an AVFrame whose planes come from a PixelBufferPool. Copies share
// the frame (reference counted); a held buffer keeps its pixels while the pool hands out
// others. The frame carries its pixel size and format.
#include <cstddef>
#include <cstdint>
#include <memory>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace orvo {

class PixelBuffer {
public:
    PixelBuffer() = default;

    bool valid() const { return frame_ != nullptr; }
    std::int64_t width() const { return frame_ ? frame_->width : 0; }
    std::int64_t height() const { return frame_ ? frame_->height : 0; }
    AVPixelFormat format() const { return frame_ ? AVPixelFormat(frame_->format) : AV_PIX_FMT_NONE; }

    // Plane 0's pixels and row length (BGRA has only that plane).
    std::uint8_t* data(int plane = 0) const { return frame_->data[plane]; }
    int bytesPerRow(int plane = 0) const { return frame_->linesize[plane]; }

    // The frame itself, for libav calls.
    const AVFrame* frame() const { return frame_.get(); }
    // For whoever fills a buffer fresh from its pool, before anyone else holds it.
    AVFrame* writableFrame() const { return frame_.get(); }

private:
    friend class PixelBufferPool;
    explicit PixelBuffer(std::shared_ptr<AVFrame> frame) : frame_(std::move(frame)) {}
    std::shared_ptr<AVFrame> frame_;
};

// Buffers of one size and format. Any thread; buffers may outlive the pool.
class PixelBufferPool {
public:
    // Throws std::invalid_argument for a size that libav cannot hold.
    PixelBufferPool(std::int64_t width, std::int64_t height, AVPixelFormat format);
    ~PixelBufferPool();
    PixelBufferPool(const PixelBufferPool&) = delete;
    PixelBufferPool& operator=(const PixelBufferPool&) = delete;

    std::int64_t width() const { return width_; }
    std::int64_t height() const { return height_; }
    AVPixelFormat format() const { return format_; }

    // A buffer whose pixels are undefined; an invalid one when memory ran out.
    PixelBuffer make();

private:
    std::int64_t width_;
    std::int64_t height_;
    AVPixelFormat format_;
    int linesize_[4] = {};
    std::size_t planeOffset_[4] = {};
    std::size_t size_ = 0;
    struct AVBufferPool* pool_ = nullptr;
};

}  // namespace orvo
