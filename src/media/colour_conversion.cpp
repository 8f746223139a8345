/*
 * Sets up one swscale context per pair of sizes and formats and reuses it for each frame. The
 * constructor either leaves a ready context or throws, so convert() needs no check for one;
 * convert() writes into the caller's frame and labels it. packedRgbFormat() stands apart: it turns
 * a pixel layout given as channel masks into a format the constructor can take as input.
 */
#include "media/colour_conversion.h"

#include <stdexcept>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace orvo {

ColourConversion::ColourConversion(int width, int height, AVPixelFormat to, int threads)
    : ColourConversion(width, height, AV_PIX_FMT_BGRA, width, height, to, threads) {}

ColourConversion::ColourConversion(int fromWidth, int fromHeight, AVPixelFormat from, int toWidth, int toHeight,
                                   AVPixelFormat to, int threads) {
    context_ = sws_alloc_context();
    if (!context_) throw std::runtime_error("no memory for a colour conversion");
    const bool scaled = fromWidth != toWidth || fromHeight != toHeight;
    // swscale reads these options when the context is initialised, so sizes, formats, flags and
    // thread count all go in before sws_init_context().
    av_opt_set_int(context_, "srcw", fromWidth, 0);
    av_opt_set_int(context_, "srch", fromHeight, 0);
    av_opt_set_int(context_, "src_format", from, 0);
    av_opt_set_int(context_, "dstw", toWidth, 0);
    av_opt_set_int(context_, "dsth", toHeight, 0);
    av_opt_set_int(context_, "dst_format", to, 0);
    av_opt_set_int(context_, "sws_flags", (scaled ? SWS_BILINEAR : SWS_POINT) | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP,
                   0);
    av_opt_set_int(context_, "threads", threads, 0);
    if (sws_init_context(context_, nullptr, nullptr) < 0) {
        // The destructor does not run for a constructor that throws, so the context is freed here.
        sws_freeContext(context_);
        throw std::runtime_error("swscale cannot make this colour conversion");
    }
    // Full-range RGB (or limited-range YUV) in, BT.709 limited range out.
    const AVPixFmtDescriptor* input = av_pix_fmt_desc_get(from);
    // Decides the input range. In 8 bits, RGB white 255 becomes luma 235 and black 0 becomes 16,
    // while YUV input already lies in 16 to 235 and keeps its levels.
    const bool rgb = input && (input->flags & AV_PIX_FMT_FLAG_RGB);
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(context_, bt709, rgb ? 1 : 0, bt709, 0, 0, 1 << 16, 1 << 16);
}

ColourConversion::~ColourConversion() {
    sws_freeContext(context_);
}

int ColourConversion::convert(const AVFrame* from, AVFrame* to) {
    const int status = sws_scale_frame(context_, to, from);
    if (status < 0) return status;
    // Labelled only after success; the matrix and range repeat what the constructor set.
    to->color_primaries = AVCOL_PRI_BT709;
    to->color_trc = AVCOL_TRC_BT709;
    to->colorspace = AVCOL_SPC_BT709;
    to->color_range = AVCOL_RANGE_MPEG;
    return 0;
}

// The masks describe the pixel as one number. With 32 bits and red 0xff0000, a little-endian pixel
// lies in memory as blue, green, red, unused, hence BGR0; big-endian reverses the bytes to 0RGB.
std::optional<AVPixelFormat> packedRgbFormat(int bitsPerPixel, std::uint32_t redMask, std::uint32_t greenMask,
                                             std::uint32_t blueMask, bool bigEndian) {
    struct Layout {
        int bits;
        std::uint32_t red, green, blue;
        AVPixelFormat little, big;
    };
    static constexpr Layout layouts[] = {
        {32, 0xff0000, 0xff00, 0xff, AV_PIX_FMT_BGR0, AV_PIX_FMT_0RGB},
        {32, 0xff, 0xff00, 0xff0000, AV_PIX_FMT_RGB0, AV_PIX_FMT_0BGR},
        {32, 0x3ff00000, 0xffc00, 0x3ff, AV_PIX_FMT_X2RGB10LE, AV_PIX_FMT_X2RGB10BE},
        {32, 0x3ff, 0xffc00, 0x3ff00000, AV_PIX_FMT_X2BGR10LE, AV_PIX_FMT_X2BGR10BE},
        {24, 0xff0000, 0xff00, 0xff, AV_PIX_FMT_BGR24, AV_PIX_FMT_RGB24},
        {24, 0xff, 0xff00, 0xff0000, AV_PIX_FMT_RGB24, AV_PIX_FMT_BGR24},
        {16, 0xf800, 0x7e0, 0x1f, AV_PIX_FMT_RGB565LE, AV_PIX_FMT_RGB565BE},
        {16, 0x1f, 0x7e0, 0xf800, AV_PIX_FMT_BGR565LE, AV_PIX_FMT_BGR565BE},
        {16, 0x7c00, 0x3e0, 0x1f, AV_PIX_FMT_RGB555LE, AV_PIX_FMT_RGB555BE},
        {16, 0x1f, 0x3e0, 0x7c00, AV_PIX_FMT_BGR555LE, AV_PIX_FMT_BGR555BE},
    };
    for (const Layout& l : layouts) {
        // No two rows share the same size and masks, so the first match settles the answer.
        if (l.bits != bitsPerPixel || l.red != redMask || l.green != greenMask || l.blue != blueMask) continue;
        const AVPixelFormat format = bigEndian ? l.big : l.little;
        if (sws_isSupportedInput(format) <= 0) return std::nullopt;
        return format;
    }
    return std::nullopt;
}

}  // namespace orvo
