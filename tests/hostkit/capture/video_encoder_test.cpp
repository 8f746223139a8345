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

bool isParameterSet(std::uint8_t header, VideoCodec codec) {
    if (codec == VideoCodec::h264) return (header & 0x1f) == 7 || (header & 0x1f) == 8;
    const int t = (header >> 1) & 0x3f;
    return t >= 32 && t <= 34;
}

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
    for (int i = 1; i <= 200; ++i) {
        PixelBuffer picture = pool.make();
        TestPatternSource::draw(picture, i);
        Completion c = encodeAndWait(*encoder, picture, std::uint64_t(i) * 16'000'000, i == 1);
        ASSERT_TRUE(std::holds_alternative<Output>(c.result)) << "picture " << i;
    }
}

// A quality change on a running encoder, as the pipeline makes one.
enum class Change { bitrate, frameRate };

struct ChangeCase {
    VideoCodec codec;
    Change change;
};

std::string nameOf(const ::testing::TestParamInfo<ChangeCase>& info) {
    return std::string(info.param.codec == VideoCodec::h264 ? "h264" : "hevc") +
           (info.param.change == Change::bitrate ? "Bitrate" : "FrameRate");
}

class EncoderPerChange : public ::testing::TestWithParam<ChangeCase> {};

// `before` with its bitrate or its frame rate changed, as the case says.
Quality changed(Quality before, Change change, double mbps, std::int64_t fps) {
    if (change == Change::bitrate)
        before.bitrateMbps = mbps;
    else
        before.framesPerSecond = fps;
    return before;
}

INSTANTIATE_TEST_SUITE_P(Changes, EncoderPerChange,
                         ::testing::Values(ChangeCase{VideoCodec::h264, Change::bitrate},
                                           ChangeCase{VideoCodec::h264, Change::frameRate},
                                           ChangeCase{VideoCodec::hevc, Change::bitrate},
                                           ChangeCase{VideoCodec::hevc, Change::frameRate}),
                         nameOf);

// Encodes noise at a frame rate's pace (by timestamps) and gives the bitrate it made.
class NoiseStream {
public:
    NoiseStream(VideoEncoder& encoder, std::int64_t w, std::int64_t h) : encoder_(encoder), pool_(w, h, AV_PIX_FMT_BGRA) {}
    // Encodes until a key frame comes or `frames` have gone; tells whether one came.
    bool untilKeyFrame(std::int64_t fps, int frames) {
        for (int i = 0; i < frames; ++i)
            if (next(fps, false).isKeyFrame) return true;
        return false;
    }
    double mbps(std::int64_t fps, int frames) {
        std::size_t bytes = 0;
        for (int i = 0; i < frames; ++i) bytes += next(fps, false).sampleData.size();
        return double(bytes) * 8 * double(fps) / frames / 1e6;
    }
    Output next(std::int64_t fps, bool key) {
        PixelBuffer picture = pool_.make();
        fillNoise(picture, std::uint32_t(time_ / 1000));
        time_ += std::uint64_t(1'000'000'000 / fps);
        return output(encodeAndWait(encoder_, picture, time_, key));
    }

private:
    VideoEncoder& encoder_;
    PixelBufferPool pool_;
    std::uint64_t time_ = 0;
};

// The new bitrate is the one the stream carries at the new frame rate's pace.
TEST_P(EncoderPerChange, TheStreamCarriesTheNewBitrateAtTheNewFrameRate) {
    const auto [codec, change] = GetParam();
    constexpr std::int64_t w = 320, h = 192;
    const Quality before = qualityOf(codec, change == Change::bitrate ? 15 : 4, 30);
    const Quality after = changed(before, change, 3, 60);
    auto encoder = LibavVideoEncoder::make(w, h, before, {});
    NoiseStream noise(*encoder, w, h);
    noise.next(before.framesPerSecond, true);
    const double first = noise.mbps(before.framesPerSecond, 30);
    encoder->update(after);
    // A reopened encoder starts with a key frame some pictures later; one changed in
    // place has its new rate at once.
    noise.untilKeyFrame(after.framesPerSecond, 60);
    noise.mbps(after.framesPerSecond, 15);  // settling
    const double second = noise.mbps(after.framesPerSecond, 30);
    EXPECT_NEAR(first, before.bitrateMbps, before.bitrateMbps * 0.35);
    EXPECT_NEAR(second, after.bitrateMbps, after.bitrateMbps * 0.35);
}

// A quality change keeps the stream going. libx264 changes in place: no frame after it
// takes much longer than an ordinary one, and none is a key frame. libx265 has to start
// afresh: it opens beside the running encoder, so no frame waits for the opening, and
// its first frame, a key frame, costs what the first frame of a stream or a requested
// key frame costs.
TEST_P(EncoderPerChange, TheFramesAfterAChangeComeAtOnceWithoutAKeyFrame) {
    const auto [codec, change] = GetParam();
    constexpr std::int64_t w = 1280, h = 720;
    const Quality before = qualityOf(codec, 15, 60);
    const Quality after = changed(before, change, 5, 30);
    auto encoder = LibavVideoEncoder::make(w, h, before, {});
    PixelBufferPool pool(w, h, AV_PIX_FMT_BGRA);
    Decoder decoder(codec);
    std::uint64_t time = 0;
    int frame = 0;
    auto next = [&](std::int64_t fps, bool key) {
        PixelBuffer picture = pool.make();
        TestPatternSource::draw(picture, ++frame);
        time += std::uint64_t(1'000'000'000 / fps);
        const auto start = std::chrono::steady_clock::now();
        Output out = output(encodeAndWait(*encoder, picture, time, key));
        const auto took = std::chrono::steady_clock::now() - start;
        auto decoded = decoder.decode(out);
        EXPECT_NE(decoded, nullptr) << "frame " << frame;
        if (decoded) {
            EXPECT_GE(lumaPSNR(referenceLuma(picture), *decoded), 30.0) << "frame " << frame;
        }
        return std::pair{out, took};
    };
    using Duration = std::chrono::steady_clock::duration;
    Duration ordinary{}, keyFrame{};  // the slowest ordinary frame; the slower of the first and a requested key frame
    for (int i = 0; i < 30; ++i) {
        const bool key = i == 0 || i == 15;
        auto [out, took] = next(before.framesPerSecond, key);
        if (key) keyFrame = std::max(keyFrame, took);
        if (!key && i >= 5) ordinary = std::max(ordinary, took);
    }
    const Duration bound = 2 * (codec == VideoCodec::h264 ? ordinary : std::max(ordinary, keyFrame)) +
                           std::chrono::milliseconds(10);
    encoder->update(after);
    int keyFrames = 0;
    for (int i = 0; i < 60; ++i) {
        auto [out, took] = next(after.framesPerSecond, false);
        EXPECT_LT(took, bound) << "frame " << i << " after the change; ordinary frames took at most "
                               << std::chrono::duration<double, std::milli>(ordinary).count() << " ms, a key frame "
                               << std::chrono::duration<double, std::milli>(keyFrame).count() << " ms";
        keyFrames += out.isKeyFrame ? 1 : 0;
    }
    EXPECT_EQ(keyFrames, codec == VideoCodec::h264 ? 0 : 1);
}

// An update the encoder cannot open with (the pipeline clamps every quality; the encoder
// must survive one all the same) leaves it encoding at the old settings.
TEST_P(EncoderPerCodec, AnUpdateThatCannotBeOpenedKeepsTheStreamGoing) {
    const VideoCodec codec = GetParam();
    constexpr std::int64_t w = 320, h = 192;
    auto encoder = LibavVideoEncoder::make(w, h, qualityOf(codec, 4, 30), {});
    PixelBufferPool pool(w, h, AV_PIX_FMT_BGRA);
    Decoder decoder(codec);
    LogCapture log;
    for (int i = 1; i <= 40; ++i) {
        SCOPED_TRACE(i);
        if (i == 10) encoder->update(qualityOf(codec, -1e9, 30));
        PixelBuffer picture = pool.make();
        TestPatternSource::draw(picture, i);
        Completion c = encodeAndWait(*encoder, picture, std::uint64_t(i) * 33'000'000, i == 1);
        ASSERT_TRUE(std::holds_alternative<Output>(c.result)) << std::get<Failure>(c.result).what();
        auto decoded = decoder.decode(std::get<Output>(c.result));
        ASSERT_NE(decoded, nullptr);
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
    const std::int64_t barWidth = w / std::int64_t(bars.size());
    for (std::int64_t r = 0; r < h; ++r)
        for (std::int64_t c = 0; c < w; ++c) {
            const Bar& bar = bars[std::size_t(c / barWidth)];
            std::uint8_t* p = picture.data() + r * picture.bytesPerRow() + c * 4;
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
        const double expectY = 16 + 219 * y, expectU = 128 + 224 * (b - y) / 1.8556,
                     expectV = 128 + 224 * (r - y) / 1.5748;
        const int cx = int(std::int64_t(i) * barWidth + barWidth / 2), cy = int(h / 2);
        EXPECT_NEAR(decoded->data[0][cy * decoded->linesize[0] + cx], expectY, 3);
        EXPECT_NEAR(decoded->data[1][cy / 2 * decoded->linesize[1] + cx / 2], expectU, 3);
        EXPECT_NEAR(decoded->data[2][cy / 2 * decoded->linesize[2] + cx / 2], expectV, 3);
    }
}

TEST(VideoEncoder, AnImpossibleSizeLogsBothAttemptsAndThrowsSessionCreation) {
    LogCapture log;
    for (VideoCodec codec : {VideoCodec::h264, VideoCodec::hevc}) {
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
