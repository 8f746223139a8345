#include "hostkit/capture/libav_video_encoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log/log_capture.h"
#include "hostkit/capture/test_pattern_source.h"
#include "video_support.h"

namespace orvo::test {
namespace {

using Output = VideoEncoder::Output;
using Failure = VideoEncoder::Failure;

Quality qualityOf(VideoCodec codec, double mbps = 15, std::int64_t fps = 30) {
    Quality q = Quality::balanced;
    q.codec = codec;
    q.bitrateMbps = mbps;
    q.framesPerSecond = fps;
    return q;
}

// Tells a parameter set by the first byte of its unit. H.264 keeps the type in the low five bits,
// where 7 is SPS and 8 is PPS: 0x67 & 0x1f = 7. HEVC keeps it in the six bits above the lowest,
// with VPS, SPS and PPS as 32 to 34: 0x40 >> 1 = 32.
bool isParameterSet(std::uint8_t header, VideoCodec codec) {
    if (codec == VideoCodec::h264) return (header & 0x1f) == 7 || (header & 0x1f) == 8;
    const int t = (header >> 1) & 0x3f;
    return t >= 32 && t <= 34;
}

// The reference points into c, so the completion must outlive its use. A failed encode is thrown,
// which ends the test with the encoder's own error.
const Output& output(const Completion& c) {
    if (const auto* f = std::get_if<Failure>(&c.result)) throw *f;
    return std::get<Output>(c.result);
}

class EncoderPerCodec : public ::testing::TestWithParam<VideoCodec> {};

INSTANTIATE_TEST_SUITE_P(Codecs, EncoderPerCodec, ::testing::Values(VideoCodec::h264, VideoCodec::hevc),
                         [](const auto& info) { return info.param == VideoCodec::h264 ? "h264" : "hevc"; });

// The pattern comes back at good fidelity; a forced key frame is one that a decoder
// started there can decode; other frames carry no parameter sets; sample data is exactly
// a run of length-prefixed units without parameter sets.
TEST_P(EncoderPerCodec, TestPatternRoundTripsAndForcedKeyFramesStartADecoder) {
    const VideoCodec codec = GetParam();
    constexpr std::int64_t w = 640, h = 360;
    auto encoder = LibavVideoEncoder::make(w, h, qualityOf(codec), {});
    EXPECT_EQ(encoder->encoderName(), codec == VideoCodec::h264 ? "libx264" : "libx265");
    PixelBufferPool pool(w, h, AV_PIX_FMT_BGRA);
    Decoder decoder(codec);
    for (int i = 1; i <= 12; ++i) {
        SCOPED_TRACE(i);
        PixelBuffer picture = pool.make();
        ASSERT_TRUE(TestPatternSource::draw(picture, i));
        const bool forced = i == 8;
        Completion c = encodeAndWait(*encoder, picture, std::uint64_t(i) * 33'000'000, i == 1 || forced);
        const Output& out = output(c);
        EXPECT_NE(c.thread, std::this_thread::get_id());
        EXPECT_EQ(out.isKeyFrame, i == 1 || forced);
        EXPECT_EQ(out.parameterSets.empty(), !out.isKeyFrame);
        if (out.isKeyFrame) {
            EXPECT_EQ(out.parameterSets.size(), codec == VideoCodec::h264 ? 2u : 3u);
        }
        auto units = lengthPrefixedUnits(out.sampleData);
        ASSERT_TRUE(units.has_value());
        for (ByteView u : *units) EXPECT_FALSE(isParameterSet(u[0], codec));

        auto decoded = decoder.decode(out);
        ASSERT_NE(decoded, nullptr);
        EXPECT_GE(lumaPSNR(referenceLuma(picture), *decoded), 35.0);
        if (forced) {
            Decoder fresh(codec);
            auto first = fresh.decode(out);
            ASSERT_NE(first, nullptr) << "a forced key frame must start a decoder";
            EXPECT_GE(lumaPSNR(referenceLuma(picture), *first), 35.0);
        }
    }
}

// The pipeline submits a picture only after the previous output: none may be held back.
TEST_P(EncoderPerCodec, EveryOutputArrivesBeforeTheNextSubmission) {
    const VideoCodec codec = GetParam();
    auto encoder = LibavVideoEncoder::make(320, 192, qualityOf(codec, 4), {});
    PixelBufferPool pool(320, 192, AV_PIX_FMT_BGRA);
    // Waiting inside the loop is the point: an encoder that looked ahead or reordered frames would
    // hold an output until a later picture came, and none comes before the wait ends.
    for (int i = 1; i <= 200; ++i) {
        PixelBuffer picture = pool.make();
        TestPatternSource::draw(picture, i);
        Completion c = encodeAndWait(*encoder, picture, std::uint64_t(i) * 16'000'000, i == 1);
        ASSERT_TRUE(std::holds_alternative<Output>(c.result)) << "picture " << i;
    }
}

// libx265 ignores a bitrate change on a running encoder: update must still bring it in.
TEST_P(EncoderPerCodec, UpdateLowersTheBitrateOfANoisyPicture) {
    const VideoCodec codec = GetParam();
    constexpr std::int64_t w = 320, h = 192, fps = 30;
    auto encoder = LibavVideoEncoder::make(w, h, qualityOf(codec, 15, fps), {});
    PixelBufferPool pool(w, h, AV_PIX_FMT_BGRA);
    std::uint64_t time = 0;
    auto encodeNoise = [&](int frames, bool keyFirst) {
        std::size_t bytes = 0;
        for (int i = 0; i < frames; ++i) {
            PixelBuffer picture = pool.make();
            fillNoise(picture, std::uint32_t(time / 1000));
            time += 1'000'000'000 / fps;
            bytes += output(encodeAndWait(*encoder, picture, time, keyFirst && i == 0)).sampleData.size();
        }
        return double(bytes) * 8 * fps / frames / 1e6;
    };
    const double before = encodeNoise(30, true);
    encoder->update(qualityOf(codec, 3, fps), {});
    encodeNoise(15, true);  // settling, from the key frame a reopened encoder starts with
    const double after = encodeNoise(30, false);
    EXPECT_GT(before, 8.0);
    EXPECT_LT(after, 5.0);
}

// A new bitrate or frame rate goes into the running encoder: the next frame comes about as
// soon as any other, is no key frame, and the stream decodes on across the change. libx265
// 3.5 accepts a reconfiguration of its rate control but keeps the old one, so HEVC still
// reopens, beside the running encoder: no pause, and the new encoder's one key frame.
TEST_P(EncoderPerCodec, ARateChangeGoesOnWithoutAPauseOrAKeyFrame) {
    const VideoCodec codec = GetParam();
    constexpr std::int64_t w = 1280, h = 720;
    struct Change {
        const char* name;
        double mbps;
        std::int64_t fps;
    };
    for (const Change& change : {Change{"bitrate", 4, 30}, Change{"frame rate", 15, 60}}) {
        SCOPED_TRACE(change.name);
        auto encoder = LibavVideoEncoder::make(w, h, qualityOf(codec, 15, 30), {});
        PixelBufferPool pool(w, h, AV_PIX_FMT_BGRA);
        Decoder decoder(codec);
        std::uint64_t time = 0;
        auto next = [&](int i, std::int64_t fps, bool key) {
            PixelBuffer picture = pool.make();
            TestPatternSource::draw(picture, i);
            time += 1'000'000'000 / std::uint64_t(fps);
            const auto started = std::chrono::steady_clock::now();
            Completion c = encodeAndWait(*encoder, picture, time, key);
            const auto took = std::chrono::steady_clock::now() - started;
            const Output& out = output(c);
            auto decoded = decoder.decode(out);
            EXPECT_NE(decoded, nullptr) << "picture " << i;
            if (decoded) EXPECT_GE(lumaPSNR(referenceLuma(picture), *decoded), 30.0) << "picture " << i;
            return std::pair{out.isKeyFrame, took};
        };
        std::chrono::steady_clock::duration slowest{};
        for (int i = 1; i <= 20; ++i) {
            const auto [key, took] = next(i, 30, i == 1);
            EXPECT_EQ(key, i == 1);
            if (i > 5) slowest = std::max(slowest, took);
        }
        std::atomic<bool> refused{false};
        encoder->update(qualityOf(codec, change.mbps, change.fps), [&](Failure) { refused = true; });
        std::chrono::steady_clock::duration afterChange{};
        int keys = 0;
        for (int i = 21; i <= 30; ++i) {
            const auto [key, took] = next(i, change.fps, false);
            keys += key;
            if (i == 21) afterChange = took;
        }
        EXPECT_EQ(keys, codec == VideoCodec::hevc ? 1 : 0) << "key frames after the change";
        EXPECT_FALSE(refused);
        // Generous: a reopened encoder costs several ordinary frames.
        EXPECT_LT(afterChange, 3 * slowest + std::chrono::milliseconds(20))
            << std::chrono::duration_cast<std::chrono::microseconds>(afterChange).count() << " us after the change, "
            << std::chrono::duration_cast<std::chrono::microseconds>(slowest).count() << " us the slowest before";
    }
}

// The bits per second follow the new frame rate: a rate control counting per picture at
// the old rate would spend twice the bitrate at twice the pictures.
TEST_P(EncoderPerCodec, AFrameRateChangeKeepsTheBitrate) {
    const VideoCodec codec = GetParam();
    constexpr std::int64_t w = 320, h = 192;
    auto encoder = LibavVideoEncoder::make(w, h, qualityOf(codec, 3, 30), {});
    PixelBufferPool pool(w, h, AV_PIX_FMT_BGRA);
    std::uint64_t time = 0;
    auto encodeNoise = [&](int frames, std::int64_t fps, bool keyFirst) {
        std::size_t bytes = 0;
        for (int i = 0; i < frames; ++i) {
            PixelBuffer picture = pool.make();
            fillNoise(picture, std::uint32_t(time / 1000));
            time += 1'000'000'000 / std::uint64_t(fps);
            bytes += output(encodeAndWait(*encoder, picture, time, keyFirst && i == 0)).sampleData.size();
        }
        return double(bytes) * 8 * double(fps) / frames / 1e6;
    };
    encodeNoise(60, 30, true);
    encoder->update(qualityOf(codec, 3, 60), {});
    encodeNoise(60, 60, false);  // settling
    const double after = encodeNoise(120, 60, false);
    EXPECT_LT(after, 4.5) << "Mbps at 60 pictures a second for 3 asked";
    EXPECT_GT(after, 1.5);
}

// An encoder that has to reopen for a new quality and cannot: it says so, and goes on at
// the quality it had rather than failing every picture.
TEST_P(EncoderPerCodec, AReopenThatFailsIsReportedAndTheOldEncoderGoesOn) {
    const VideoCodec codec = GetParam();
    LibavVideoEncoder::Options options;
    options.reopenOnUpdate = true;
    options.refuseReopen = true;
    auto encoder = LibavVideoEncoder::make(320, 192, qualityOf(codec), options);
    PixelBufferPool pool(320, 192, AV_PIX_FMT_BGRA);
    Decoder decoder(codec);
    PixelBuffer picture = pool.make();
    TestPatternSource::draw(picture, 1);
    ASSERT_NE(decoder.decode(output(encodeAndWait(*encoder, picture, 1, true))), nullptr);
    std::promise<Failure> refused;
    encoder->update(qualityOf(codec, 4), [&](Failure f) { refused.set_value(f); });
    auto told = refused.get_future();
    ASSERT_EQ(told.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the failure was not reported";
    EXPECT_EQ(told.get().kind(), Failure::Case::sessionCreation);
    for (std::uint64_t t = 2; t < 6; ++t) {
        TestPatternSource::draw(picture, int(t));
        const Completion c = encodeAndWait(*encoder, picture, t);
        const Output& out = output(c);
        EXPECT_FALSE(out.isKeyFrame);
        EXPECT_NE(decoder.decode(out), nullptr);
    }
}

// BT.709 limited range, said in the stream.
TEST_P(EncoderPerCodec, ColourBarsDecodeAsBt709LimitedRange) {
    const VideoCodec codec = GetParam();
    constexpr std::int64_t w = 512, h = 128;
    struct Bar {
        std::uint8_t r, g, b;
    };
    const std::vector<Bar> bars = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                   {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
    PixelBufferPool pool(w, h, AV_PIX_FMT_BGRA);
    PixelBuffer picture = pool.make();
    // 512 / 8 = 64 columns to a bar.
    const std::int64_t barWidth = w / std::int64_t(bars.size());
    for (std::int64_t r = 0; r < h; ++r)
        for (std::int64_t c = 0; c < w; ++c) {
            const Bar& bar = bars[std::size_t(c / barWidth)];
            std::uint8_t* p = picture.data() + r * picture.bytesPerRow() + c * 4;
            // BGRA byte order, so blue comes first.
            p[0] = bar.b, p[1] = bar.g, p[2] = bar.r, p[3] = 255;
        }
    auto encoder = LibavVideoEncoder::make(w, h, qualityOf(codec, 20), {});
    Decoder decoder(codec);
    auto decoded = decoder.decode(output(encodeAndWait(*encoder, picture, 1, true)));
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(decoded->color_primaries, AVCOL_PRI_BT709);
    EXPECT_EQ(decoded->color_trc, AVCOL_TRC_BT709);
    EXPECT_EQ(decoded->colorspace, AVCOL_SPC_BT709);
    EXPECT_EQ(decoded->color_range, AVCOL_RANGE_MPEG);
    for (std::size_t i = 0; i < bars.size(); ++i) {
        SCOPED_TRACE(i);
        const double r = bars[i].r / 255.0, g = bars[i].g / 255.0, b = bars[i].b / 255.0;
        const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
        // Limited range puts luma in 16 to 235 and centres chroma on 128. The divisors are 2 x (1
        // - 0.0722) and 2 x (1 - 0.2126). Pure red has y = 0.2126, which gives Y = 62.6, U = 102.3
        // and V = 240.
        const double expectY = 16 + 219 * y, expectU = 128 + 224 * (b - y) / 1.8556,
                     expectV = 128 + 224 * (r - y) / 1.5748;
        // Samples the middle of a bar, x = 32 for the first and 96 for the second, away from the
        // edges where neighbouring colours blend.
        const int cx = int(std::int64_t(i) * barWidth + barWidth / 2), cy = int(h / 2);
        EXPECT_NEAR(decoded->data[0][cy * decoded->linesize[0] + cx], expectY, 3);
        // Chroma is stored at half size in both directions, so both coordinates are halved.
        EXPECT_NEAR(decoded->data[1][cy / 2 * decoded->linesize[1] + cx / 2], expectU, 3);
        EXPECT_NEAR(decoded->data[2][cy / 2 * decoded->linesize[2] + cx / 2], expectV, 3);
    }
}

TEST(VideoEncoder, AnImpossibleSizeLogsBothAttemptsAndThrowsSessionCreation) {
    LogCapture log;
    for (VideoCodec codec : {VideoCodec::h264, VideoCodec::hevc}) {
        // Cleared for each codec, so the count of two below belongs to one make call.
        log.clear();
        try {
            LibavVideoEncoder::make(0, 0, qualityOf(codec), {});
            ADD_FAILURE() << "made an encoder of no size";
        } catch (const Failure& f) {
            EXPECT_EQ(f, Failure::sessionCreation(-12908));
        }
        std::vector<std::string> attempts;
        for (const LogLine& line : log.lines())
            if (line.text.starts_with("Encoder (lowLatency: ")) attempts.push_back(line.text);
        // Opening is tried with low latency first and then without it. Both attempts must be
        // logged before make gives up and throws.
        ASSERT_EQ(attempts.size(), 2u) << log;
        EXPECT_THAT(attempts[0], ::testing::StartsWith("Encoder (lowLatency: true) unavailable: "));
        EXPECT_THAT(attempts[1], ::testing::StartsWith("Encoder (lowLatency: false) unavailable: "));
    }
}

// Each submission has one completion: a refused picture's at once, on the caller's
// thread; the others on the encoder's. The encoder may be dropped inside its own completion.
TEST(VideoEncoder, CompletesEachSubmissionOnceOnEveryPath) {
    auto encoder = LibavVideoEncoder::make(320, 192, qualityOf(VideoCodec::h264), {});
    PixelBufferPool right(320, 192, AV_PIX_FMT_BGRA), wrong(320, 180, AV_PIX_FMT_BGRA),
        yuv(320, 192, AV_PIX_FMT_YUV420P), nv12(320, 192, AV_PIX_FMT_NV12);
    struct Case {
        const char* name;
        PixelBuffer buffer;
        bool refused;
    };
    std::vector<Case> cases = {{"wrong size", wrong.make(), true},
                               {"no buffer", PixelBuffer(), true},
                               {"a format the encoder does not take", nv12.make(), true},
                               {"right size", right.make(), false},
                               {"in the encoder's own format", yuv.make(), false}};
    std::atomic<int> calls{0};
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.buffer.format() == AV_PIX_FMT_BGRA) TestPatternSource::draw(c.buffer, 1);
        calls = 0;
        auto promise = std::make_shared<std::promise<Completion>>();
        auto future = promise->get_future();
        std::atomic<bool> returned{false};
        encoder->encode(c.buffer, 1, true, [&, promise](VideoEncoder::Result r) {
            ++calls;
            promise->set_value(Completion{std::move(r), std::this_thread::get_id(), !returned.load()});
        });
        returned = true;
        Completion done = future.get();
        EXPECT_EQ(std::holds_alternative<Failure>(done.result), c.refused);
        if (c.refused) {
            EXPECT_TRUE(done.beforeReturn);
            EXPECT_EQ(std::get<Failure>(done.result).kind(), Failure::Case::encode);
        } else {
            EXPECT_NE(done.thread, std::this_thread::get_id());
        }
        // A later completion comes after every earlier one: the first was not repeated.
        encodeAndWait(*encoder, right.make(), 2);
        EXPECT_EQ(calls, 1);
    }

    // The last reference dropped inside the completion, on the encoder's own thread.
    std::promise<void> dropped;
    PixelBuffer picture = right.make();
    TestPatternSource::draw(picture, 1);
    auto* raw = encoder.get();
    std::shared_ptr<LibavVideoEncoder> holder = std::move(encoder);
    raw->encode(picture, 3, false, [&holder, &dropped](VideoEncoder::Result) {
        holder.reset();
        dropped.set_value();
    });
    EXPECT_EQ(dropped.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
}  // namespace orvo::test

// libx265 3.5 keeps part of each encoder's loop-filter state after x265_encoder_close, and
// fontconfig's cache (cairo's fonts) lives to the end of the process: neither is ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libx265.so\nleak:libfontconfig.so\n";
}
