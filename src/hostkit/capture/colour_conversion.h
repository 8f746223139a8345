#pragma once
// BGRA pictures to the encoders' YUV: BT.709 matrix, limited range, same size, sliced over
// threads by swscale.
#include <memory>

extern "C" {
#include <libavutil/pixfmt.h>
}

struct SwsContext;
struct AVFrame;

namespace orvo {

class ColourConversion {
public:
    // Throws std::runtime_error when swscale cannot convert between these.
    ColourConversion(int width, int height, AVPixelFormat to, int threads);
    ~ColourConversion();
    ColourConversion(const ColourConversion&) = delete;
    ColourConversion& operator=(const ColourConversion&) = delete;

    // `to` must have its planes; libav's status (negative on failure).
    int convert(const AVFrame* from, AVFrame* to);

private:
    SwsContext* context_ = nullptr;
};

}  // namespace orvo
