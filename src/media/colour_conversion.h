#pragma once
// Pictures to the encoders' YUV: BT.709 matrix, limited range, sliced over threads by
// swscale. RGB input is full range; YUV input is taken as BT.709 limited range. Scaled
// (bilinear) when the sizes differ.
#include <cstdint>
#include <memory>
#include <optional>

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

// The libav format of packed RGB pixels of this size with these channel masks, in the
// given byte order, when swscale reads it: 16 (565, 555), 24 and 32 bits per pixel with 8-
// or 10-bit channels. Nothing for any other.
std::optional<AVPixelFormat> packedRgbFormat(int bitsPerPixel, std::uint32_t redMask, std::uint32_t greenMask,
                                             std::uint32_t blueMask, bool bigEndian);

}  // namespace orvo
