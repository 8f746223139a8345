#pragma once
// Pictures to the encoders' YUV: BT.709 matrix, limited range, sliced over threads by
// swscale. RGB input is full range; YUV input is taken as BT.709 limited range. Scaled
// (bilinear) when the sizes differ.
#include <memory>

extern "C" {
#include <libavutil/pixfmt.h>
}

struct SwsContext;
struct AVFrame;

namespace orvo {

class ColourConversion {
public:
    // BGRA to `to`, same size. Throws std::runtime_error when swscale cannot convert between these.
    ColourConversion(int width, int height, AVPixelFormat to, int threads);
    ColourConversion(int fromWidth, int fromHeight, AVPixelFormat from, int toWidth, int toHeight, AVPixelFormat to,
                     int threads);
    ~ColourConversion();
    ColourConversion(const ColourConversion&) = delete;
    ColourConversion& operator=(const ColourConversion&) = delete;

    // Both frames must hold their planes in reference-counted buffers (no copy is made then);
    // libav's status (negative on failure).
    int convert(const AVFrame* from, AVFrame* to);

private:
    SwsContext* context_ = nullptr;
};

}  // namespace orvo
