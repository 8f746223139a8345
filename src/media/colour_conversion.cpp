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
        sws_freeContext(context_);
        throw std::runtime_error("swscale cannot make this colour conversion");
    }
    // Full-range RGB (or limited-range YUV) in, BT.709 limited range out.
    const AVPixFmtDescriptor* input = av_pix_fmt_desc_get(from);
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
    to->color_primaries = AVCOL_PRI_BT709;
    to->color_trc = AVCOL_TRC_BT709;
    to->colorspace = AVCOL_SPC_BT709;
    to->color_range = AVCOL_RANGE_MPEG;
    return 0;
}

}  // namespace orvo
