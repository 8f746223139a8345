#include "hostkit/capture/test_pattern_source.h"

#include <condition_variable>
#include <cstring>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

namespace orvo {
namespace {

using namespace std::chrono_literals;

struct Pixel {
    int r, g, b;
};

Pixel at(const PixelBuffer& b, int x, int row) {
    const std::uint8_t* p = b.data() + std::size_t(row) * b.bytesPerRow() + std::size_t(x) * 4;
    return {p[2], p[1], p[0]};
}

Pixel srgb(double r, double g, double b) {
    return {int(std::lround(r * 255)), int(std::lround(g * 255)), int(std::lround(b * 255))};
}

void expectNear(Pixel got, Pixel want, int tolerance = 1) {
    EXPECT_NEAR(got.r, want.r, tolerance);
    EXPECT_NEAR(got.g, want.g, tolerance);
    EXPECT_NEAR(got.b, want.b, tolerance);
}

TEST(TestPattern, Measures) {
    EXPECT_EQ(TestPatternSource::gridSpacing(1280), 53);
    EXPECT_EQ(TestPatternSource::gridSpacing(700), 32);
    EXPECT_EQ(TestPatternSource::captionSize(720), 30);
    EXPECT_EQ(TestPatternSource::captionSize(400), 18);
    EXPECT_EQ(TestPatternSource::caption(1280, 720, 42), "Orvo Window test pattern  1280×720  #42");
}

// Probed at picture 30 of 1280 x 720: the disc is then high up, so a y that is not
// flipped would find background there.
TEST(TestPattern, DrawsTheLayoutWithItsOriginAtTheBottomLeft) {
    PixelBufferPool pool(1280, 720, AV_PIX_FMT_BGRA);
    PixelBuffer b = pool.make();
    ASSERT_TRUE(TestPatternSource::draw(b, 30));
    const Pixel background = srgb(0.93, 0.92, 0.89);
    expectNear(at(b, 600, 300), background);
    expectNear(at(b, 2, 2), srgb(0.8, 0.3, 0.2));
    expectNear(at(b, 1277, 400), srgb(0.8, 0.3, 0.2));
    // Disc: t = 1, centre x = (sin 1 x 0.4 + 0.5) x 1280, y = (sin 1.7 x 0.35 + 0.5) x 720 up from the bottom.
    const double cx = (std::sin(1.0) * 0.4 + 0.5) * 1280, cy = (std::sin(1.7) * 0.35 + 0.5) * 720;
    expectNear(at(b, int(cx), int(720 - cy)), srgb(0.2, 0.33, 0.4));
    expectNear(at(b, int(cx), int(cy)), background);
    // A vertical grid line at x = 53 spreads over the two pixel columns beside it.
    const Pixel line = at(b, 53, 300);
    EXPECT_LT(line.r, background.r - 5);
    EXPECT_GT(line.r, srgb(0.75, 0.74, 0.70).r - 2);
    // A horizontal one at y = 5 x 53 up from the bottom.
    EXPECT_LT(at(b, 600, 720 - 265).r, background.r - 5);
    // The caption's ink, beside its start at (0.6 s, 0.6 s).
    int ink = 0;
    for (int x = 32; x < 600; ++x)
        for (int row = 720 - 32 - 30; row < 720 - 32; ++row) ink += at(b, x, row).r < 100;
    EXPECT_GT(ink, 100);
}

// A source on a real pool, recording what it draws.
class Recorder {
public:
    std::function<void(Picture)> callback() {
        return [this](Picture p) {
            std::lock_guard lock(mutex_);
            pictures_.push_back(std::move(p));
            changed_.notify_all();
        };
    }
    bool waitFor(std::size_t n, std::chrono::seconds limit = 20s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return pictures_.size() >= n; });
    }
    std::vector<Picture> pictures() {
        std::lock_guard lock(mutex_);
        return pictures_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        pictures_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Picture> pictures_;
};

class TestPatternSourceTest : public ::testing::Test {
protected:
    void apply(std::int64_t w, std::int64_t h, std::int64_t fps) {
        asio::co_spawn(pool.get_executor(), source->apply(CaptureTarget{0, {}, w, h}, fps), asio::use_future).get();
    }
    void stop() { asio::co_spawn(pool.get_executor(), source->stop(), asio::use_future).get(); }
    void TearDown() override { stop(); }

    asio::thread_pool pool{2};
    Recorder recorder;
    std::shared_ptr<TestPatternSource> source = TestPatternSource::make(pool.get_executor(), recorder.callback());
};

TEST_F(TestPatternSourceTest, AHeldPictureKeepsItsPixelsWhileMoreAreDrawn) {
    apply(320, 200, 30);
    ASSERT_TRUE(recorder.waitFor(1));
    const Picture first = recorder.pictures()[0];
    const std::size_t size = std::size_t(first.buffer.bytesPerRow()) * 200;
    const std::vector<std::uint8_t> copy(first.buffer.data(), first.buffer.data() + size);
    ASSERT_TRUE(recorder.waitFor(11));
    EXPECT_EQ(std::memcmp(copy.data(), first.buffer.data(), size), 0);
    EXPECT_EQ(recorder.pictures()[10].buffer.width(), 320);
}

// The counter goes on across stop and apply: the next picture is the one numbered after
// the last picture drawn before the stop (the caption and the disc say so).
TEST_F(TestPatternSourceTest, TheCounterContinuesAcrossStopAndApply) {
    apply(320, 200, 30);
    ASSERT_TRUE(recorder.waitFor(3));
    stop();
    const std::size_t drawn = recorder.pictures().size();
    recorder.clear();
    apply(320, 200, 30);
    ASSERT_TRUE(recorder.waitFor(1));
    const Picture next = recorder.pictures()[0];
    PixelBufferPool pool(320, 200, AV_PIX_FMT_BGRA);
    PixelBuffer expected = pool.make();
    TestPatternSource::draw(expected, std::int64_t(drawn) + 1);
    EXPECT_EQ(std::memcmp(expected.data(), next.buffer.data(), std::size_t(expected.bytesPerRow()) * 200), 0);
}

TEST_F(TestPatternSourceTest, DrawsAtTheAskedRateAtMost30ASecond) {
    for (std::int64_t fps : {30, 60, 120}) {
        SCOPED_TRACE(fps);
        recorder.clear();
        apply(160, 100, fps);
        ASSERT_TRUE(recorder.waitFor(31));
        const auto pictures = recorder.pictures();
        const double interval = double(pictures[30].time - pictures[0].time) / 30 / 1e6;
        EXPECT_NEAR(interval, 1000.0 / 30, 4.0);
    }
}

}  // namespace
}  // namespace orvo
