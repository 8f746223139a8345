/*
 * Works out the plane layout of one picture size and format once, then hands out frames cut to it
 * from pooled memory. The constructor computes padded row lengths, plane offsets and the total;
 * make() only adds the offsets to a buffer's aligned start. The last PixelBuffer copy to go
 * returns the memory to the pool.
 */
#include "media/pixel_buffer.h"

#include <limits>
#include <stdexcept>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/imgutils.h>
}

namespace orvo {

namespace {

// Rows aligned for the SIMD code of swscale and the encoders.
constexpr int rowAlignment = 64;

}  // namespace

PixelBufferPool::PixelBufferPool(std::int64_t width, std::int64_t height, AVPixelFormat format)
    : width_(width), height_(height), format_(format) {
    if (width <= 0 || height <= 0 || width > std::numeric_limits<int>::max() ||
        height > std::numeric_limits<int>::max() ||
        av_image_check_size(static_cast<unsigned>(width), static_cast<unsigned>(height), 0, nullptr) < 0)
        throw std::invalid_argument("bad picture size");
    const int w = static_cast<int>(width), h = static_cast<int>(height);
    if (av_image_fill_linesizes(linesize_, format, w) < 0) throw std::invalid_argument("bad pixel format");
    // Rounds up to a multiple of 64: a BGRA row of 1180 pixels needs 4720 bytes and gets 4736.
    // Unused planes stay at 0.
    for (int& l : linesize_) l = (l + rowAlignment - 1) / rowAlignment * rowAlignment;
    std::ptrdiff_t linesizes[4];
    for (int i = 0; i < 4; ++i) linesizes[i] = linesize_[i];
    std::size_t planeSizes[4];
    if (av_image_fill_plane_sizes(planeSizes, format, h, linesizes) < 0) throw std::invalid_argument("bad pixel format");
    for (int i = 0; i < 4; ++i) {
        planeOffset_[i] = size_;
        size_ += (planeSizes[i] + rowAlignment - 1) / rowAlignment * rowAlignment;
    }
    if (size_ > std::numeric_limits<int>::max() - rowAlignment) throw std::invalid_argument("bad picture size");
    // The extra 64 bytes let make() move the start up to an aligned address. Only newly allocated
    // buffers are zeroed; a reused one keeps its former pixels.
    pool_ = av_buffer_pool_init(size_ + rowAlignment, av_buffer_allocz);
    if (!pool_) throw std::bad_alloc();
}

PixelBufferPool::~PixelBufferPool() {
    // Buffers still held keep the pool's memory until they go.
    av_buffer_pool_uninit(&pool_);
}

PixelBuffer PixelBufferPool::make() {
    AVBufferRef* buffer = av_buffer_pool_get(pool_);
    if (!buffer) return {};
    AVFrame* f = av_frame_alloc();
    if (!f) {
        av_buffer_unref(&buffer);
        return {};
    }
    f->width = static_cast<int>(width_);
    f->height = static_cast<int>(height_);
    f->format = format_;
    // The frame owns the buffer reference from here on, so freeing the frame releases it.
    f->buf[0] = buffer;
    std::uint8_t* base = buffer->data;
    // An address 16 past a multiple of 64 moves up by 48; the outer remainder keeps an aligned one
    // in place.
    base += (rowAlignment - reinterpret_cast<std::uintptr_t>(base) % rowAlignment) % rowAlignment;
    for (int i = 0; i < 4; ++i) {
        if (linesize_[i] == 0) break;
        f->data[i] = base + planeOffset_[i];
        f->linesize[i] = linesize_[i];
    }
    return PixelBuffer(std::shared_ptr<AVFrame>(f, [](AVFrame* frame) { av_frame_free(&frame); }));
}

}  // namespace orvo
