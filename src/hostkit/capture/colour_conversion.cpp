#include "hostkit/capture/colour_conversion.h"

#include <stdexcept>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace orvo {

ColourConversion::ColourConversion(int width, int height, AVPixelFormat to, int threads) {
    context_ = sws_alloc_context();
    if (!context_) throw std::runtime_error("no memory for a colour conversion");
    av_opt_set_int(context_, "srcw", width, 0);
    av_opt_set_int(context_, "srch", height, 0);
    av_opt_set_int(context_, "src_format", AV_PIX_FMT_BGRA, 0);
    av_opt_set_int(context_, "dstw", width, 0);
    av_opt_set_int(context_, "dsth", height, 0);
    av_opt_set_int(context_, "dst_format", to, 0);
    av_opt_set_int(context_, "sws_flags", SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP, 0);
    av_opt_set_int(context_, "threads", threads, 0);
    if (sws_init_context(context_, nullptr, nullptr) < 0) {
        sws_freeContext(context_);
        throw std::runtime_error("swscale cannot make this colour conversion");
    }
    // Full-range RGB in, BT.709 limited range out.
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(context_, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
}

ColourConversion::~ColourConversion() {
    sws_freeContext(context_);
}

int ColourConversion::convert(const AVFrame* from, AVFrame* to) {
    const int status = sws_scale_frame(context_, to, from);
    if (status < 0) return status;
    // The tags tell the encoder how to read the converted pixels; a failed conversion leaves them
    // untouched.
    to->color_primaries = AVCOL_PRI_BT709;
    to->color_trc = AVCOL_TRC_BT709;
    to->colorspace = AVCOL_SPC_BT709;
    to->color_range = AVCOL_RANGE_MPEG;
    return 0;
}

}  // namespace orvo
