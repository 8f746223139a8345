/*
 * Checks the two steps that take raw screen pixels to video frames: choosing an FFmpeg pixel
 * format from the pixel size, colour masks and byte order, then converting a frame of that format
 * to planar YUV. The first test compares the chosen format with a table, where an empty result
 * means the layout is not supported. The second fills a small frame with full red in three of
 * those formats and expects nearly the same YUV samples from each.
 */
#include "media/colour_conversion.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include "media/pixel_buffer.h"

namespace orvo::test {
namespace {

// The screens an X server offers, as their root visuals lay out the pixels.
TEST(PackedRgbFormat, NamesEveryScreenLayoutItCanConvertAndNothingElse) {
    struct Case {
        const char* name;
        int bits;
        std::uint32_t red, green, blue;
        bool bigEndian;
        std::optional<AVPixelFormat> format;
    };
    // The size is that of the stored pixel, not the colour depth: 15-bit colour is listed with 16
    // bits, and the same masks give BGR0 at 32 bits but BGR24 at 24. FFmpeg names bytes in memory
    // order, so red mask 0xff0000 stored little-endian reads B, G, R, 0, and big-endian reads 0,
    // R, G, B.
    const std::vector<Case> cases = {
        {"24 in 32, the usual", 32, 0xff0000, 0xff00, 0xff, false, AV_PIX_FMT_BGR0},
        {"24 in 32, big-endian", 32, 0xff0000, 0xff00, 0xff, true, AV_PIX_FMT_0RGB},
        {"24 in 32, blue high", 32, 0xff, 0xff00, 0xff0000, false, AV_PIX_FMT_RGB0},
        {"30 in 32", 32, 0x3ff00000, 0xffc00, 0x3ff, false, AV_PIX_FMT_X2RGB10LE},
        {"30 in 32, blue high", 32, 0x3ff, 0xffc00, 0x3ff00000, false, AV_PIX_FMT_X2BGR10LE},
        {"packed 24", 24, 0xff0000, 0xff00, 0xff, false, AV_PIX_FMT_BGR24},
        {"16 as 565", 16, 0xf800, 0x7e0, 0x1f, false, AV_PIX_FMT_RGB565LE},
        {"15 as 555", 16, 0x7c00, 0x3e0, 0x1f, false, AV_PIX_FMT_RGB555LE},
        {"8, a colour map", 8, 0, 0, 0, false, std::nullopt},
        {"12 in 16", 16, 0xf00, 0xf0, 0xf, false, std::nullopt},
        {"32 with masks that overlap", 32, 0xff00, 0xff00, 0xff, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(packedRgbFormat(c.bits, c.red, c.green, c.blue, c.bigEndian), c.format);
    }
}

// What the capture does with each: full red comes out as BT.709 limited-range red (565
// red is 248 of 255).
TEST(PackedRgbFormat, RedConvertsToTheSameYuvFromEveryLayout) {
    struct Case {
        AVPixelFormat format;
        std::uint32_t red;  // the pixel value of full red
        int bytes;
    };
    for (const Case& c : {Case{AV_PIX_FMT_BGR0, 0xff0000, 4}, Case{AV_PIX_FMT_X2RGB10LE, 0x3ff00000, 4},
                          Case{AV_PIX_FMT_RGB565LE, 0xf800, 2}}) {
        SCOPED_TRACE(av_get_pix_fmt_name(c.format));
        PixelBufferPool from(16, 16, c.format), to(16, 16, AV_PIX_FMT_YUV420P);
        PixelBuffer in = from.make(), out = to.make();
        // Bytes go in lowest first, so 0xf800 is stored as 00 f8. Rows are stepped by bytesPerRow,
        // since a row may be padded beyond its 16 pixels.
        for (int r = 0; r < 16; ++r)
            for (int x = 0; x < 16; ++x)
                for (int i = 0; i < c.bytes; ++i)
                    in.data()[std::size_t(r) * in.bytesPerRow() + std::size_t(x * c.bytes + i)] =
                        std::uint8_t(c.red >> (8 * i));
        ColourConversion conversion(16, 16, c.format, 16, 16, AV_PIX_FMT_YUV420P, 1);
        ASSERT_GE(conversion.convert(in.frame(), out.writableFrame()), 0);
        // Full red gives Y = 16 + 219 * 0.2126, about 63, with Cb about 102 and Cr 240. With 248
        // of 255 the values are about 61, 103 and 237, which the tolerance of 4 still admits.
        EXPECT_NEAR(out.data(0)[0], 63, 4);
        EXPECT_NEAR(out.data(1)[0], 102, 4);
        EXPECT_NEAR(out.data(2)[0], 240, 4);
    }
}

}  // namespace
}  // namespace orvo::test
