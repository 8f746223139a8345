/*
 * Drives an EncodingStreamPipeline with a scripted producer and scripted encoders and checks what
 * it submits, sends, reports and refuses. A picture enters through the producer's onFrame
 * callback, is recorded by the newest encoder as a submission, and becomes a sent frame once the
 * test completes that submission from another thread. PipelineRig ties the parts together and
 * waits on the pipeline's queue after such steps, so that the checks that follow see their
 * effects. Refresh and statistics timers are set to an hour except in the tests about them, which
 * poll or sleep instead.
 */
#include "hostkit/capture/encoding_stream_pipeline.h"

#include <future>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/log/log_capture.h"
#include "hostkit/server/boot_clock.h"
#include "hostkit/system/main_executor_support.h"
#include "runtime/latch.h"

namespace orvo::test {
namespace {

using namespace std::chrono_literals;
using Output = VideoEncoder::Output;

// An encoder whose completions the test gives, from a thread of its own as a real one would.
class ScriptedEncoder final : public VideoEncoder {
public:
    // What one encode() call was given. It stays in the list after completion, so an index keeps
    // its meaning for the whole life of the encoder.
    struct Submission {
        PixelBuffer buffer;
        std::uint64_t time = 0;
        bool key = false;
        Handler handler;
    };

    ScriptedEncoder(std::int64_t w, std::int64_t h, VideoCodec codec) : width_(w), height_(h), codec_(codec) {}
    VideoCodec codec() const override { return codec_; }
    std::int64_t width() const override { return width_; }
    std::int64_t height() const override { return height_; }
    // Accepts any quality at once and keeps the callback for refuseUpdate(). A later update
    // replaces the callback, so a refusal concerns the latest one.
    void update(const Quality& q, UpdateFailed failed) override {
        std::lock_guard lock(mutex_);
        updates_.push_back(q);
        updateFailed_ = std::move(failed);
    }
    // The last update could not be brought in, as the encoder tells from its thread.
    void refuseUpdate() {
        // Needs an earlier update(), which supplies the callback. It is copied under the lock and
        // called without it, so that a callback leading back into this encoder cannot deadlock.
        // The join means it has returned by the end; what it queued for the pipeline still needs a
        // settle().
        UpdateFailed failed;
        {
            std::lock_guard lock(mutex_);
            failed = updateFailed_;
        }
        std::thread([failed] { failed(Failure::sessionCreation(-22)); }).join();
    }
    // Only records: nothing completes until complete() or fail() is called, so a test decides how
    // many pictures stay inside the encoder.
    void encode(PixelBuffer buffer, std::uint64_t time, bool key, Handler handler) override {
        std::lock_guard lock(mutex_);
        submissions_.push_back({std::move(buffer), time, key, std::move(handler)});
    }

    // Returns a copy, as the pipeline may add submissions from a pool thread while the test reads.
    std::vector<Submission> submissions() const {
        std::lock_guard lock(mutex_);
        return submissions_;
    }
    std::size_t submitted() const { return submissions().size(); }
    std::vector<Quality> updates() const {
        std::lock_guard lock(mutex_);
        return updates_;
    }
    // Completes submission i with `bytes` bytes of sample data (its key flag as asked).
    void complete(std::size_t i, std::size_t bytes = 100) {
        // An index not yet submitted throws here, on the test's thread. The handler then runs on
        // the copy with the mutex free.
        Submission s = submissions().at(i);
        std::thread([s, bytes] {
            // A key frame carries one parameter set of a single byte, another frame none. The 900
            // is the encode time in microseconds: the tests read it back as encodeMicros and as
            // 0.9 ms in the statistics.
            s.handler(Output{s.key, s.key ? std::vector<Bytes>{{0x67}} : std::vector<Bytes>{}, Bytes(bytes, 1), 900});
        }).join();
    }
    void fail(std::size_t i) {
        Submission s = submissions().at(i);
        std::thread([s] { s.handler(Failure::encode(-5)); }).join();
    }

private:
    const std::int64_t width_, height_;
    const VideoCodec codec_;
    mutable std::mutex mutex_;
    std::vector<Submission> submissions_;
    std::vector<Quality> updates_;
    UpdateFailed updateFailed_;
};

// A producer that records its operations; an apply can be held at a gate.
class ScriptedSource final : public FrameSource {
public:
    asio::awaitable<void> apply(CaptureTarget target, std::int64_t fps) override {
        // Noted before the gate, and "applied" after it, so a test can tell an apply that is held
        // or has failed from one that finished.
        note(fmt::format("apply {}x{} {}", target.pixelWidth, target.pixelHeight, fps));
        if (gate) co_await gate->wait();
        if (failApply) throw std::runtime_error("no such display");
        note("applied");
    }
    asio::awaitable<void> stop() override {
        note("stop");
        co_return;
    }
    std::vector<std::string> operations() const {
        std::lock_guard lock(mutex_);
        return operations_;
    }

    // Null lets an apply run straight through. It is a plain pointer read on a pool thread, so
    // tests set it before they start the configure that is to be held.
    std::shared_ptr<Latch> gate;
    std::atomic<bool> failApply{false};
    // Filled in when the pipeline asks for its source; the tests play the system's part by calling
    // onFrame and onStop on it.
    FrameSourceCallbacks callbacks;

private:
    void note(std::string s) {
        std::lock_guard lock(mutex_);
        operations_.push_back(std::move(s));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> operations_;
};

// Sets the three values the tests depend on, so the expected "60" in the producer's operations and
// the pacing limits do not hang on the preset.
Quality quality(double mbps = 15, VideoCodec codec = VideoCodec::h264) {
    Quality q = Quality::balanced;
    q.bitrateMbps = mbps;
    q.framesPerSecond = 60;
    q.codec = codec;
    return q;
}

// Owns the thread pool, the pipeline and the fakes, and collects what the callbacks deliver. Those
// callbacks capture this, so the rig must outlive any work on the pool.
class PipelineRig {
public:
    // With an hour for both timers, no refresh or report falls into an ordinary test, and counts
    // of submissions can be exact.
    explicit PipelineRig(StreamPipelineTimings timings = {.refreshDelay = 1h, .statsInterval = 1h}) {
        pipeline = EncodingStreamPipeline::make(
            pool.get_executor(),
            {
                .send = [this](VideoFrame f) { sent.add(std::move(f)); },
                .queuedBytes = [this] { return queued.load(); },
                .stats = [this](HostStats s) { stats.add(s); },
                .failure = [this](std::exception_ptr e) { failures.add(describe(e)); },
            },
            FrameSourceKind::testPattern,
            [this](FrameSourceKind, FrameSourceCallbacks callbacks) {
                // The one source is handed out whatever kind is asked for, so the test holds the
                // same object the pipeline drives.
                source->callbacks = std::move(callbacks);
                return source;
            },
            [this](std::int64_t w, std::int64_t h, const Quality& q) -> std::shared_ptr<VideoEncoder> {
                // Thrown before anything is recorded, so encoderCount() counts only encoders that
                // were really made.
                if (refuseEncoders) throw VideoEncoder::Failure::sessionCreation();
                auto e = std::make_shared<ScriptedEncoder>(w, h, q.codec);
                // The factory can run on a pool thread while the test calls encoder() or
                // encoderCount().
                std::lock_guard lock(mutex);
                encoders.push_back(e);
                return e;
            },
            timings);
    }
    ~PipelineRig() {
        // The rig's reference goes first, because join() waits for outstanding work and a timer
        // wait of an hour still pending on the pool would count as that. After the join no
        // callback can reach the members about to be destroyed.
        pipeline.reset();
        pool.join();
    }

    void configure(std::int64_t w, std::int64_t h, Quality q = quality()) {
        // Blocks until the coroutine ends; get() rethrows what it threw, which the producer
        // failure test relies on. The display is 1 and the rectangle empty, so tests that vary
        // those spawn configure themselves.
        asio::co_spawn(pool.get_executor(), pipeline->configure(CaptureTarget{1, {}, w, h}, q), asio::use_future).get();
    }
    void stop() { asio::co_spawn(pool.get_executor(), pipeline->stop(), asio::use_future).get(); }
    // Waits until everything queued for the pipeline so far has run.
    void settle() {
        std::promise<void> done;
        // Relies on the queue running its work in order. Work posted only after this marker is not
        // waited for.
        asio::post(pipeline->queue(), [&] { done.set_value(); });
        done.get_future().get();
    }
    void picture(std::int64_t w, std::int64_t h, std::uint64_t time = 0) {
        PixelBufferPool buffers(w, h, AV_PIX_FMT_BGRA);
        // A time of 0 means the next tick of the counter: the first such picture gets 1001, the
        // second 1002. The pixels are left as the pool gives them, since only size and time matter
        // here.
        source->callbacks.onFrame(Picture{buffers.make(), time ? time : ++clock});
        settle();
    }
    std::shared_ptr<ScriptedEncoder> encoder(std::size_t i) {
        std::lock_guard lock(mutex);
        return encoders.at(i);
    }
    std::size_t encoderCount() {
        std::lock_guard lock(mutex);
        return encoders.size();
    }
    // Completes submission i of the newest encoder and waits for the pipeline to take it.
    void complete(std::size_t i, std::size_t bytes = 100) {
        // Index i counts within the newest encoder, so it starts from 0 again after a re-size or a
        // change of codec. With no encoder the subtraction wraps and at() throws.
        encoder(encoderCount() - 1)->complete(i, bytes);
        settle();
    }
    void acknowledge(std::uint64_t n) {
        pipeline->acknowledge(n);
        settle();
    }

    // Declared first and so destroyed last, after the pipeline and the fakes that used its
    // executor.
    asio::thread_pool pool{2};
    std::shared_ptr<ScriptedSource> source = std::make_shared<ScriptedSource>();
    std::shared_ptr<EncodingStreamPipeline> pipeline;
    Received<VideoFrame> sent;
    Received<HostStats> stats;
    Received<std::string> failures;
    // What the pipeline is told is waiting in the send queue. Changing it notifies no one; it
    // counts when the pipeline next asks.
    std::atomic<std::int64_t> queued{0};
    std::atomic<bool> refuseEncoders{false};
    std::uint64_t clock = 1000;
    std::mutex mutex;
    std::vector<std::shared_ptr<ScriptedEncoder>> encoders;
};

// Frame numbers run on across encoders, while the stream number goes up by one for a new encoder.
// The last frame is number 4 in stream 4: two frames came from the first encoder, one from the
// second, none from the third (hevc), one from the fourth.
TEST(StreamPipeline, NumbersFramesAndRaisesTheStreamWithEachNewEncoder) {
    PipelineRig rig;
    rig.configure(640, 360);
    EXPECT_EQ(rig.source->operations(), (std::vector<std::string>{"apply 640x360 60", "applied"}));
    rig.picture(640, 360);
    ASSERT_EQ(rig.encoder(0)->submitted(), 1u);
    EXPECT_TRUE(rig.encoder(0)->submissions()[0].key);
    rig.complete(0);
    ASSERT_EQ(rig.sent.size(), 1u);
    VideoFrame first = rig.sent.values()[0];
    EXPECT_EQ(first.number, 1u);
    EXPECT_EQ(first.stream, 1u);
    EXPECT_TRUE(first.isKeyFrame);
    EXPECT_EQ(first.width, 640);
    EXPECT_EQ(first.captureTime, 1001u);
    EXPECT_EQ(first.encodeMicros, 900u);
    EXPECT_EQ(first.parameterSets.size(), 1u);

    {
        SCOPED_TRACE("same size, another bitrate: same stream, the encoder updated, no key frame");
        rig.configure(640, 360, quality(30));
        EXPECT_EQ(rig.encoderCount(), 1u);
        EXPECT_EQ(rig.encoder(0)->updates().size(), 1u);
        rig.picture(640, 360);
        EXPECT_FALSE(rig.encoder(0)->submissions().at(1).key);
        rig.complete(1);
        EXPECT_EQ(rig.sent.values().at(1).stream, 1u);
        EXPECT_EQ(rig.sent.values().at(1).number, 2u);
    }
    {
        SCOPED_TRACE("another size: a new stream; the old encoder's late output is dropped");
        rig.acknowledge(2);
        rig.picture(640, 360);  // submitted to the old encoder, completed after the re-aim
        ASSERT_EQ(rig.encoder(0)->submitted(), 3u);
        rig.configure(800, 600);
        ASSERT_EQ(rig.encoderCount(), 2u);
        // Called on the old encoder itself, because rig.complete() would pick the newest one. The
        // dropped output uses no number either: the next frame sent is 3.
        rig.encoder(0)->complete(2);
        rig.settle();
        EXPECT_EQ(rig.sent.size(), 2u);
        rig.picture(800, 600);
        rig.complete(0);
        ASSERT_EQ(rig.sent.size(), 3u);
        EXPECT_EQ(rig.sent.values()[2].stream, 2u);
        EXPECT_EQ(rig.sent.values()[2].number, 3u);
        EXPECT_EQ(rig.sent.values()[2].width, 800);
    }
    {
        SCOPED_TRACE("another codec: a new stream too");
        rig.configure(800, 600, quality(15, VideoCodec::hevc));
        ASSERT_EQ(rig.encoderCount(), 3u);
    }
    {
        SCOPED_TRACE("after stop the numbering continues");
        rig.stop();
        rig.configure(800, 600);
        ASSERT_EQ(rig.encoderCount(), 4u);
        rig.picture(800, 600);
        rig.complete(0);
        ASSERT_EQ(rig.sent.size(), 4u);
        EXPECT_EQ(rig.sent.values()[3].stream, 4u);
        EXPECT_EQ(rig.sent.values()[3].number, 4u);
        EXPECT_TRUE(rig.sent.values()[3].isKeyFrame);
    }
}

// Only what changes the picture starts it anew: a new bitrate or frame rate on the same
// target goes on from the running stream.
TEST(StreamPipeline, AKeyFrameFollowsANewTargetButNotANewRate) {
    struct Case {
        const char* name;
        CaptureTarget target;
        Quality quality;
        bool key;
    };
    const CaptureTarget base{1, Rect::make(0, 0, 64, 64), 64, 64};
    Quality fps30 = quality();
    fps30.framesPerSecond = 30;
    const std::vector<Case> cases = {
        {"the same target and quality", base, quality(), false},
        {"another bitrate", base, quality(40), false},
        {"another frame rate", base, fps30, false},
        {"another rectangle", {1, Rect::make(10, 0, 64, 64), 64, 64}, quality(), true},
        {"another display", {2, Rect::make(0, 0, 64, 64), 64, 64}, quality(), true},
        {"another codec", base, quality(15, VideoCodec::hevc), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipelineRig rig;
        // Spawned directly because this test needs the rectangle and display that rig.configure()
        // fixes.
        asio::co_spawn(rig.pool.get_executor(), rig.pipeline->configure(base, quality()), asio::use_future).get();
        rig.picture(64, 64);
        rig.complete(0);
        rig.acknowledge(1);
        asio::co_spawn(rig.pool.get_executor(), rig.pipeline->configure(c.target, c.quality), asio::use_future).get();
        rig.picture(64, 64);
        // A new codec brings a new encoder and the other cases may keep the old one; the last
        // submission of the newest encoder is the picture after the second configure in both.
        const auto last = rig.encoder(rig.encoderCount() - 1)->submissions();
        ASSERT_FALSE(last.empty());
        EXPECT_EQ(last.back().key, c.key);
    }
}

// An encoder that cannot take a new quality goes on at the old one, and the session hears it.
TEST(StreamPipeline, AnUpdateTheEncoderRefusesReachesTheFailurePath) {
    PipelineRig rig;
    rig.configure(64, 64);
    rig.configure(64, 64, quality(40));
    ASSERT_EQ(rig.encoder(0)->updates().size(), 1u);
    rig.encoder(0)->refuseUpdate();
    rig.settle();
    ASSERT_EQ(rig.failures.size(), 1u);
    EXPECT_EQ(rig.failures.values()[0], VideoEncoder::Failure::sessionCreation(-22).what());
    // The encoder stays in use after the refusal: a picture of the same size must still reach it.
    rig.picture(64, 64);
    EXPECT_EQ(rig.encoder(0)->submitted(), 1u) << "the encoder was dropped";

    // A refusal that comes after the encoder was replaced concerns no one.
    rig.configure(64, 64, quality(20));
    // The change of size makes a second encoder, so the callback kept from the 20 Mbps update now
    // belongs to a replaced one. The failure count must stay at 1.
    rig.configure(80, 80);
    rig.encoder(0)->refuseUpdate();
    rig.settle();
    EXPECT_EQ(rig.failures.size(), 1u);
}

// A re-size on a still screen: the one picture of the new size, come while the producer
// was re-aimed and before the encoder took the size in, is the one encoded.
TEST(StreamPipeline, TheNewestPictureOfANewSizeIsEncodedWhenTheConfigurationComes) {
    struct Case {
        const char* name;
        bool configuredBefore;
        bool encoderRefusedFirst;
    };
    for (const Case& c : {Case{"a re-size", true, false}, Case{"the first configuration", false, false},
                          Case{"after an encoder that could not be made", false, true}}) {
        SCOPED_TRACE(c.name);
        PipelineRig rig;
        if (c.configuredBefore) {
            rig.configure(64, 64);
            rig.picture(64, 64);
            rig.complete(0);
            rig.acknowledge(1);
        }
        if (c.encoderRefusedFirst) {
            // This configure returns normally although no encoder is made, and leaves the pipeline
            // without one for the size that is asked for again below.
            rig.refuseEncoders = true;
            rig.configure(80, 48);
            rig.refuseEncoders = false;
        }
        rig.source->gate = std::make_shared<Latch>();
        auto configuring = asio::co_spawn(rig.pool.get_executor(),
                                          rig.pipeline->configure(CaptureTarget{1, {}, 80, 48}, quality()),
                                          asio::use_future);
        // Looks at the last entry, not at whether it occurs: after the refused encoder the same
        // apply may already be in the list, followed by "applied". As the last entry it means the
        // new apply is at the gate.
        ASSERT_TRUE(eventually([&] {
            const auto ops = rig.source->operations();
            return !ops.empty() && ops.back() == "apply 80x48 60";
        }));
        rig.picture(64, 64, 5000);  // the old size, late
        rig.picture(80, 48, 6000);  // the new size, early; then the screen stays still
        rig.source->gate->open();
        configuring.get();
        rig.settle();
        const auto newest = rig.encoder(rig.encoderCount() - 1);
        ASSERT_EQ(newest->width(), 80);
        // One submission only: neither the late 64x64 picture nor a repeat of the early one may
        // reach the new encoder.
        ASSERT_EQ(newest->submitted(), 1u);
        EXPECT_TRUE(newest->submissions()[0].key);
        EXPECT_EQ(newest->submissions()[0].buffer.width(), 80);
        EXPECT_EQ(newest->submissions()[0].time, 6000u);
    }
}

// Presentation times rise strictly even when pictures repeat an older time.
TEST(StreamPipeline, PresentationTimesRiseStrictly) {
    PipelineRig rig;
    rig.configure(64, 64);
    rig.picture(64, 64, 500);
    rig.complete(0);
    rig.picture(64, 64, 500);
    rig.complete(1);
    rig.picture(64, 64, 400);
    const auto s = rig.encoder(0)->submissions();
    ASSERT_EQ(s.size(), 3u);
    // A time not above the last one used becomes that one plus one: the second 500 gives 501, and
    // 400 after 501 gives 502.
    EXPECT_EQ(s[0].time, 500u);
    EXPECT_EQ(s[1].time, 501u);
    EXPECT_EQ(s[2].time, 502u);
}

TEST(StreamPipeline, PacesByFramesInFlightAndTheSendQueue) {
    struct Case {
        const char* name;
        double mbps;
        std::int64_t queued;
        bool encodes;
    };
    // 100 ms of bitrate, at least 256 KiB.
    const std::vector<Case> cases = {{"15 Mbps below the floor", 15, 262'143, true},
                                     {"15 Mbps at the floor", 15, 262'144, false},
                                     {"80 Mbps below its limit", 80, 999'999, true},
                                     {"80 Mbps at its limit", 80, 1'000'000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipelineRig rig;
        rig.configure(64, 64, quality(c.mbps));
        rig.queued = c.queued;
        rig.picture(64, 64);
        EXPECT_EQ(rig.encoder(0)->submitted(), c.encodes ? 1u : 0u);
    }

    PipelineRig rig;
    rig.configure(64, 64);
    // Completed but not acknowledged, so these four frames still count as in flight.
    for (std::size_t i = 0; i < 4; ++i) {
        rig.picture(64, 64);
        rig.complete(i);
    }
    ASSERT_EQ(rig.sent.size(), 4u);
    // Four unacknowledged: the newer of two pictures waits, the older is skipped.
    rig.picture(64, 64, 90'000);
    rig.picture(64, 64, 91'000);
    EXPECT_EQ(rig.encoder(0)->submitted(), 4u);
    // Leaves three in flight, so the waiting picture goes at once, without a new one having to
    // arrive.
    rig.acknowledge(1);
    ASSERT_EQ(rig.encoder(0)->submitted(), 5u);
    EXPECT_EQ(rig.encoder(0)->submissions()[4].time, 91'000u);
    rig.complete(4);
    // An acknowledgement above the last frame sent counts as that frame.
    rig.acknowledge(1000);
    // Counted as frame 5, the acknowledgement leaves nothing in flight. Four pictures then go in
    // without being completed, 5 + 4 = 9, and the next has to wait.
    for (int i = 0; i < 4; ++i) rig.picture(64, 64);
    EXPECT_EQ(rig.encoder(0)->submitted(), 9u);
    rig.picture(64, 64);
    EXPECT_EQ(rig.encoder(0)->submitted(), 9u);  // four inside the encoder
    EXPECT_EQ(rig.sent.size(), 5u);
}

TEST(StreamPipeline, SkippedPicturesAreCountedInTheStatistics) {
    PipelineRig rig({.refreshDelay = 1h, .statsInterval = 50ms});
    rig.configure(64, 64);
    rig.queued = 1'000'000;
    rig.picture(64, 64);
    rig.picture(64, 64);
    rig.picture(64, 64);
    ASSERT_TRUE(eventually([&] { return rig.stats.size() >= 1; }));
    const HostStats s = rig.stats.values()[0];
    // The first picture waits, the second takes its place and the third takes the second's: two
    // skipped. The third is still waiting and is not counted.
    EXPECT_EQ(s.skippedFrames, 2);
    EXPECT_GT(s.capturedFPS, 0);
    // A period without a single encode reports plain zeros, the average encode time included.
    EXPECT_EQ(s.encodedFPS, 0);
    EXPECT_EQ(s.encodeMillis, 0);
    EXPECT_EQ(s.sentMbps, 0);
    EXPECT_EQ(s.codec, VideoCodec::h264);
}

TEST(StreamPipeline, StatisticsReportEachPeriodOnlyWhileAnEncoderRuns) {
    PipelineRig rig({.refreshDelay = 1h, .statsInterval = 100ms});
    rig.configure(64, 64);
    rig.picture(64, 64);
    rig.complete(0, 12'500);
    ASSERT_TRUE(eventually([&] { return rig.stats.size() >= 2; }));
    const auto reports = rig.stats.values();
    // The mean over the one frame of the period: 900 microseconds are 0.9 ms.
    EXPECT_NEAR(reports[0].encodeMillis, 0.9, 1e-9);
    EXPECT_GT(reports[0].sentMbps, 0);
    EXPECT_EQ(reports[1].encodedFPS, 0);  // an empty period
    EXPECT_EQ(reports[1].encodeMillis, 0);
    rig.stop();
    std::this_thread::sleep_for(150ms);  // a tick that was already due
    const std::size_t quiet = rig.stats.size();
    // More than three periods of 100 ms, so a timer still running would show in the count.
    std::this_thread::sleep_for(350ms);
    EXPECT_EQ(rig.stats.size(), quiet);

    // The first period after an idle spell begins with the new encoder: what was counted
    // before the stop is not reported in it.
    rig.configure(64, 64);
    rig.queued = 1'000'000;
    for (int i = 0; i < 3; ++i) rig.picture(64, 64);  // two skipped
    rig.stop();
    const std::size_t beforeIdle = rig.stats.size();
    std::this_thread::sleep_for(250ms);
    rig.queued = 0;
    rig.configure(64, 64);
    ASSERT_TRUE(eventually([&] { return rig.stats.size() > beforeIdle; }));
    // The count was taken after the stop, so it is also the index of the first report that
    // follows. Had the two skips been carried over, this would read 2.
    EXPECT_EQ(rig.stats.values()[beforeIdle].skippedFrames, 0);
}

// A refresh submits the still picture again, as an ordinary frame with a later time. One picture
// leads to three submissions in all, and a further one needs a new picture.
TEST(StreamPipeline, RefreshesAStillPictureTwice) {
    PipelineRig rig({.refreshDelay = 30ms, .statsInterval = 1h});
    rig.configure(64, 64);
    rig.picture(64, 64);
    rig.complete(0);
    ASSERT_TRUE(eventually([&] { return rig.encoder(0)->submitted() >= 2; }));
    rig.complete(1);
    ASSERT_TRUE(eventually([&] { return rig.encoder(0)->submitted() >= 3; }));
    rig.complete(2);
    // More than six refresh delays of 30 ms, long enough for a third refresh to show.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(rig.encoder(0)->submitted(), 3u);
    const auto s = rig.encoder(0)->submissions();
    EXPECT_FALSE(s[1].key);
    EXPECT_GT(s[1].time, s[0].time);

    {
        SCOPED_TRACE("a new picture re-arms both refreshes");
        // Three frames are unacknowledged here. Without this the new picture would be the fourth
        // in flight, and pacing would hold its refreshes back.
        rig.acknowledge(1000);
        rig.picture(64, 64);
        rig.complete(3);
        ASSERT_TRUE(eventually([&] { return rig.encoder(0)->submitted() >= 5; }));
        rig.complete(4);
        ASSERT_TRUE(eventually([&] { return rig.encoder(0)->submitted() >= 6; }));
        rig.complete(5);
    }
    {
        SCOPED_TRACE("pacing holds a refresh back without using it up");
        rig.acknowledge(1000);
        rig.queued = 1'000'000;
        rig.picture(64, 64);  // parked
        // Five refresh delays pass while the send queue is over its limit, and nothing may be
        // submitted.
        std::this_thread::sleep_for(150ms);
        EXPECT_EQ(rig.encoder(0)->submitted(), 6u);
        rig.queued = 0;
        // No frame is left to acknowledge, as all six were acknowledged above. The check relies on
        // the call making the pipeline look at the send queue again.
        rig.acknowledge(1000);  // the parked picture goes (a refresh may already follow it)
        ASSERT_GE(rig.encoder(0)->submitted(), 7u);
        // The parked picture is the seventh submission and its refreshes are 8 and 9. None is
        // completed, but three inside the encoder stay below the limit of four.
        ASSERT_TRUE(eventually([&] { return rig.encoder(0)->submitted() >= 9; })) << "two refreshes still to come";
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(rig.encoder(0)->submitted(), 9u);
    }
}

// A key frame request encodes the last picture again only while pacing is open; otherwise it marks
// the next encode. A resync does so even with four frames unacknowledged.
TEST(StreamPipeline, KeyFrameRequestsAndResync) {
    struct Case {
        const char* name;
        bool resync;
        bool parked;
        std::size_t unacknowledged;
        bool reencodes;
    };
    const std::vector<Case> cases = {
        {"request with pacing open", false, false, 0, true},
        {"request with four unacknowledged", false, false, 4, false},
        {"request with a picture parked", false, true, 4, false},
        {"resync with four unacknowledged", true, false, 4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipelineRig rig;
        rig.configure(64, 64);
        std::size_t n = 0;
        // Runs at least once, so there is a picture to encode again; n ends as the number of
        // submissions so far, 1 or 4.
        for (; n < std::max<std::size_t>(c.unacknowledged, 1); ++n) {
            rig.picture(64, 64);
            rig.complete(n);
        }
        if (c.unacknowledged == 0) rig.acknowledge(1000);
        if (c.parked) rig.picture(64, 64);
        // The rig's own pictures carry small counted times such as 1001, so the check against this
        // reading passes only if the repeated picture is stamped from the clock.
        const std::uint64_t before = uptimeNanos();
        if (c.resync)
            rig.pipeline->resync();
        else
            rig.pipeline->requestKeyFrame();
        rig.settle();
        ASSERT_EQ(rig.encoder(0)->submitted(), n + (c.reencodes ? 1 : 0));
        if (c.reencodes) {
            const auto last = rig.encoder(0)->submissions().back();
            EXPECT_TRUE(last.key);
            EXPECT_GE(last.time, before);  // captured now
        } else {
            // The next encode, whenever pacing lets it go, is the key frame.
            rig.acknowledge(1000);
            if (!c.parked) rig.picture(64, 64);
            // Exactly one more in both cases: the parked picture goes by the acknowledgement
            // alone, and with nothing parked the acknowledgement submits nothing until a new
            // picture comes.
            ASSERT_EQ(rig.encoder(0)->submitted(), n + 1);
            EXPECT_TRUE(rig.encoder(0)->submissions().back().key);
        }
    }
}

TEST(StreamPipeline, AFailedEncodeForcesAKeyFrameAndUsesNoNumber) {
    // Declared before the rig, so it is still there while the rig shuts down.
    LogCapture log;
    PipelineRig rig;
    rig.configure(64, 64);
    rig.picture(64, 64);
    rig.complete(0);
    rig.picture(64, 64);
    rig.encoder(0)->fail(1);
    rig.settle();
    EXPECT_TRUE(log.contains({LogLevel::error, "host", "Encode failed: a picture failed to encode (-5)"})) << log;
    rig.picture(64, 64);
    // The second submission failed, so the third must not depend on it. It is sent as number 2,
    // straight after frame 1, which leaves no gap for the receiver.
    EXPECT_TRUE(rig.encoder(0)->submissions().at(2).key);
    rig.complete(2);
    EXPECT_EQ(rig.sent.values().back().number, 2u);
}

TEST(StreamPipeline, PicturesOfAnotherSizeThanTheTargetAreDroppedUncounted) {
    PipelineRig rig({.refreshDelay = 1h, .statsInterval = 50ms});
    rig.configure(64, 64);
    // One picture differs in width only and the next in height only, so both dimensions have to be
    // compared.
    rig.picture(80, 64);  // an old-size picture queued before the re-aim
    rig.picture(64, 48);
    EXPECT_EQ(rig.encoder(0)->submitted(), 0u);
    ASSERT_TRUE(eventually([&] { return rig.stats.size() >= 1; }));
    EXPECT_EQ(rig.stats.values()[0].capturedFPS, 0);
}

TEST(StreamPipeline, AnEncoderThatCannotBeMadeIsReportedAndConfigureReturns) {
    PipelineRig rig;
    rig.refuseEncoders = true;
    // Returns without throwing, or get() would rethrow here. The refusal is reported through the
    // failure callback instead.
    rig.configure(64, 64);
    ASSERT_EQ(rig.failures.size(), 1u);
    EXPECT_EQ(rig.failures.values()[0], VideoEncoder::Failure::sessionCreation().what());
    rig.picture(64, 64);  // unconfigured: dropped
    rig.refuseEncoders = false;
    rig.configure(64, 64);
    rig.picture(64, 64);
    rig.complete(0);
    // The refused attempt used up no stream number.
    EXPECT_EQ(rig.sent.values().at(0).stream, 1u);
}

TEST(StreamPipeline, ProducerFailuresReachTheCallerAndLeaveTheStateAlone) {
    PipelineRig rig;
    rig.configure(64, 64);
    rig.source->failApply = true;
    // Unlike a refused encoder, a producer's failure comes out of configure() itself. The target
    // stays 64x64 with its encoder, as the picture below shows.
    EXPECT_THROW(rig.configure(800, 600), std::runtime_error);
    EXPECT_EQ(rig.encoderCount(), 1u);
    rig.picture(64, 64);
    EXPECT_EQ(rig.encoder(0)->submitted(), 1u);
    // The system stopping the capture reaches the failure callback.
    rig.source->callbacks.onStop(std::make_exception_ptr(std::runtime_error("capture stopped")));
    // There is no settle() before this, so the check needs the failure callback to have run by the
    // time onStop returns. The list holds this one entry because the failed apply went to the
    // caller only.
    EXPECT_EQ(rig.failures.values(), std::vector<std::string>{"capture stopped"});
}

TEST(StreamPipeline, AStopDuringAnApplyLeavesTheProducerStopped) {
    PipelineRig rig;
    rig.source->gate = std::make_shared<Latch>();
    auto configuring = asio::co_spawn(rig.pool.get_executor(),
                                      rig.pipeline->configure(CaptureTarget{1, {}, 64, 64}, quality()), asio::use_future);
    // Makes sure the apply is at work before the stop is asked for, which fixes the order the test
    // is about.
    ASSERT_TRUE(eventually([&] { return rig.source->operations().size() == 1; }));
    auto stopping = asio::co_spawn(rig.pool.get_executor(), rig.pipeline->stop(), asio::use_future);
    // The stop has to wait for the apply under way. If it overtook it, the producer would be
    // started after its stop and go on capturing.
    EXPECT_EQ(stopping.wait_for(100ms), std::future_status::timeout);
    rig.source->gate->open();
    configuring.get();
    stopping.get();
    EXPECT_EQ(rig.source->operations(), (std::vector<std::string>{"apply 64x64 60", "applied", "stop"}));
    rig.picture(64, 64);  // no encoder after the stop
    // The configure ran to its end and made its encoder before the stop took effect, hence one
    // encoder that gets no picture.
    ASSERT_EQ(rig.encoderCount(), 1u);
    EXPECT_EQ(rig.encoder(0)->submitted(), 0u);
}

// After stop, encodes under way still complete and are sent with the next numbers.
TEST(StreamPipeline, EncodesUnderWayAtStopAreStillSent) {
    PipelineRig rig;
    rig.configure(64, 64);
    rig.picture(64, 64);
    rig.stop();
    // Output of an encoder replaced by another is dropped, but a stop alone does not disown what
    // was already submitted.
    rig.complete(0);
    ASSERT_EQ(rig.sent.size(), 1u);
    EXPECT_EQ(rig.sent.values()[0].number, 1u);
}

}  // namespace
}  // namespace orvo::test
