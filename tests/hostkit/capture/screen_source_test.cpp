// The display producer over an in-memory capture: re-aiming, the display lookup and its
// retries, time limits, the late start that stops itself, frames and system stops.
#include "hostkit/capture/screen_source.h"

#include <atomic>
#include <cmath>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log/log_capture.h"
#include "hostkit/capture/capture_failure.h"
#include "platform/memory/memory_screen_capture.h"
#include "screen_source_support.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using platform::MemoryScreenCapture;
using platform::ScreenFrame;
using platform::ScreenFrameStatus;
using testing::ElementsAre;

// The first two share display 7 and differ in area and size, so going from one to the other
// re-configures the stream; the third is on display 8 and forces a new one.
const CaptureTarget full{7, Rect::make(0, 0, 1920, 1080), 1280, 720};
const CaptureTarget corner{7, Rect::make(0, 0, 960, 540), 640, 360};
const CaptureTarget other{8, Rect::make(0, 0, 1280, 1024), 1280, 1024};

// The source's coroutines run on thread_ while the test thread waits for them. What the callbacks
// write is shared between threads: pictures_ is guarded by mutex_, and stops_ is atomic.
class ScreenSourceTest : public ::testing::Test {
protected:
    ScreenSourceTest() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {
        capture_->setDisplays({7, 8});
        make({});
    }
    ~ScreenSourceTest() override {
        // Calls left waiting run to their ends before the executor does.
        capture_->releaseAll();
        // The order matters: the source goes first, then the guard, so that run() can return and
        // the join can end. The other members are destroyed only after the thread is gone.
        source_.reset();
        work_.reset();
        thread_.join();
    }

    // Replaces the source, so a test can call it again with its own limits. The pause is 1 ms
    // whatever is passed in, and a call limit equal to the default becomes 10 s, so that a slow
    // machine causes no time-out in tests that do not ask for one.
    void make(ScreenSource::Timings timings) {
        timings.lookupPause = 1ms;
        if (timings.callLimit == ScreenSource::Timings{}.callLimit) timings.callLimit = 10s;
        source_ = ScreenSource::make(
            capture_,
            [this](Picture p) {
                std::lock_guard lock(mutex_);
                pictures_.push_back(std::move(p));
            },
            [this](std::exception_ptr) { ++stops_; }, timings);
    }

    std::exception_ptr apply(const CaptureTarget& target, std::int64_t fps = 60) {
        return test::applyToEnd(io_, source_, target, fps);
    }
    void stop() { test::stopToEnd(io_, source_); }
    // The log also takes entries with other prefixes; these are left out. Tests compare the whole
    // list, so an extra or misplaced capture call fails them too.
    std::vector<std::string> calls() const { return log_->textsStartingWith("capture."); }
    std::size_t pictures() {
        std::lock_guard lock(mutex_);
        return pictures_.size();
    }
    // The pool is local, so the frame's buffer has to stay valid after its pool is destroyed.
    static ScreenFrame frame(double time = 1, ScreenFrameStatus status = ScreenFrameStatus::complete) {
        PixelBufferPool pool(16, 16, AV_PIX_FMT_YUV420P);
        return ScreenFrame{status, pool.make(), time};
    }
    // Streams are numbered in the order they were made, and replaced ones keep their place, so a
    // test can still deliver through an old stream. at() throws for a number not made yet.
    std::shared_ptr<platform::MemoryScreenStream> stream(std::size_t i) { return capture_->streams().at(i); }

    // Members are initialised in this order: the loop before its guard and thread, the log before
    // the capture that writes to it.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
    std::shared_ptr<CallLog> log_ = std::make_shared<CallLog>();
    std::shared_ptr<MemoryScreenCapture> capture_ = std::make_shared<MemoryScreenCapture>(io_.get_executor(), log_);
    std::shared_ptr<ScreenSource> source_;
    std::mutex mutex_;
    std::vector<Picture> pictures_;
    std::atomic<int> stops_{0};
};

TEST_F(ScreenSourceTest, ReAimsTheRunningStreamOrStopsItBeforeTheNextLookup) {
    // Uses 60 fps, the default of the fixture's apply, so the text matches the configuration the
    // source passes on.
    const auto cfg = [](const CaptureTarget& t) { return platform::describe(ScreenSource::configuration(t, 60)); };
    struct Case {
        const char* name;
        CaptureTarget second;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"the same display: one stream, re-configured", corner,
         {"capture.displays", "capture.make 7", "capture.start 7", "capture.update 7 " + cfg(corner)}},
        {"another display: stopped, then looked up", other,
         {"capture.displays", "capture.make 7", "capture.start 7", "capture.stop 7", "capture.displays",
          "capture.make 8", "capture.start 8"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_->clear();
        stop();
        // Drops whatever the stop above logged, so each case compares only its own calls.
        log_->clear();
        ASSERT_EQ(apply(full), nullptr);
        ASSERT_EQ(apply(c.second), nullptr);
        EXPECT_EQ(calls(), c.calls);
        stop();
    }
}

TEST_F(ScreenSourceTest, AMissingDisplayIsNotFoundAfterEveryAttempt) {
    make({.lookupAttempts = 4});
    const std::exception_ptr error = apply(CaptureTarget{9, Rect::make(0, 0, 100, 100), 100, 100});
    ASSERT_NE(error, nullptr);
    try {
        std::rethrow_exception(error);
    } catch (const CaptureFailure& f) {
        EXPECT_EQ(f, CaptureFailure::displayNotFound(9));
    }
    // Four queries and nothing else: no stream is made for a display that was not found.
    EXPECT_EQ(calls(), std::vector<std::string>(4, "capture.displays"));

    // One that turns up while the lookup runs is found by the next query.
    log_->clear();
    capture_->setDisplays({7});
    // Holds the next query back until the gate opens. apply blocks the test thread meanwhile, so a
    // helper thread waits for the query's log entry, adds display 9 and only then opens the gate.
    // The held query answers with the new list, which is why the log shows one query.
    auto gate = capture_->displaysScript.gateNext();
    std::thread late([&] {
        log_->waitFor("capture.displays", 10s);
        capture_->setDisplays({7, 9});
        gate->open();
    });
    EXPECT_EQ(apply(CaptureTarget{9, Rect::make(0, 0, 100, 100), 100, 100}), nullptr);
    late.join();
    EXPECT_THAT(calls(), ElementsAre("capture.displays", "capture.make 9", "capture.start 9"));
}

TEST_F(ScreenSourceTest, CallsThatOverrunTheirLimitTimeOut) {
    make({.callLimit = 50ms});
    // False for no error and for a CaptureFailure of another kind; an exception of another type
    // escapes and fails the test.
    auto timedOut = [](std::exception_ptr e) {
        try {
            if (e) std::rethrow_exception(e);
        } catch (const CaptureFailure& f) {
            return f == CaptureFailure::timedOut();
        }
        return false;
    };
    // A display query that never answers: no further queries.
    capture_->displaysScript.hangNext();
    EXPECT_TRUE(timedOut(apply(full)));
    EXPECT_EQ(calls(), std::vector<std::string>{"capture.displays"});

    // A configuration update that hangs leaves the stream running.
    ASSERT_EQ(apply(full), nullptr);
    capture_->updateScript.hangNext();
    // The new area was never confirmed, yet the old stream must not be torn down for it.
    EXPECT_TRUE(timedOut(apply(corner)));
    EXPECT_TRUE(stream(0)->running());

    // A stop that hangs returns after the limit and leaves the source idle.
    capture_->stopScript.hangNext();
    stop();
    log_->clear();
    ASSERT_EQ(apply(full), nullptr);
    // A new lookup and a new stream show the source was idle; had it kept the old stream, the same
    // display would have led to an update.
    EXPECT_THAT(calls(), ElementsAre("capture.displays", "capture.make 7", "capture.start 7"));

    // A platform error passes unchanged.
    stop();
    capture_->startScript.failNext(std::make_exception_ptr(std::runtime_error("refused")));
    const std::exception_ptr refused = apply(full);
    ASSERT_NE(refused, nullptr);
    EXPECT_THROW(std::rethrow_exception(refused), std::runtime_error);
    capture_->failNextMake(std::make_exception_ptr(std::runtime_error("no output")));
    EXPECT_NE(apply(full), nullptr);
}

TEST_F(ScreenSourceTest, AStartThatAnswersAfterItsLimitStopsItselfAndItsPicturesNeverPass) {
    make({.callLimit = 50ms});
    auto gate = capture_->startScript.gateNext();
    const std::exception_ptr error = apply(full);
    ASSERT_NE(error, nullptr);
    // The stream exists although apply failed, because it is made before its start is awaited.
    auto late = stream(0);
    late->deliver(frame());  // before the late start answers
    gate->open();
    // The test has not called stop, so this entry can only come from the source, once the late
    // start has answered.
    ASSERT_TRUE(log_->waitFor("capture.stop 7", 10s)) << testing::PrintToString(calls());
    late->deliver(frame());
    EXPECT_EQ(pictures(), 0u);

    // The next apply starts afresh, and only its own stream's pictures pass.
    ASSERT_EQ(apply(full), nullptr);
    ASSERT_EQ(capture_->streams().size(), 2u);
    late->deliver(frame());
    stream(1)->deliver(frame());
    EXPECT_EQ(pictures(), 1u);
    stop();
    // After a stop even the current stream's pictures are dropped, so the count stays at 1.
    stream(1)->deliver(frame());
    EXPECT_EQ(pictures(), 1u);
}

TEST_F(ScreenSourceTest, OnlyCompleteFramesBecomePicturesStampedInNanoseconds) {
    ASSERT_EQ(apply(full), nullptr);
    struct Case {
        ScreenFrameStatus status;
        double time;
        bool passes;
        std::uint64_t stamp;
    };
    // Seconds become nanoseconds, so 1.5 gives 1'500'000'000. A negative time or NaN has no
    // unsigned counterpart and is stamped 0, but its picture still passes.
    const Case cases[] = {
        {ScreenFrameStatus::complete, 1.5, true, 1'500'000'000},
        {ScreenFrameStatus::complete, 0, true, 0},
        {ScreenFrameStatus::complete, -2, true, 0},
        {ScreenFrameStatus::complete, std::nan(""), true, 0},
        {ScreenFrameStatus::idle, 1, false, 0},
        {ScreenFrameStatus::blank, 1, false, 0},
        {ScreenFrameStatus::suspended, 1, false, 0},
        {ScreenFrameStatus::started, 1, false, 0},
        {ScreenFrameStatus::stopped, 1, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.status) << " at " << c.time);
        const std::size_t before = pictures();
        stream(0)->deliver(frame(c.time, c.status));
        ASSERT_EQ(pictures(), before + (c.passes ? 1 : 0));
        if (c.passes) {
            std::lock_guard lock(mutex_);
            EXPECT_EQ(pictures_.back().time, c.stamp);
        }
    }
    // A complete frame with an empty buffer gives no picture either; the 4 are the four complete
    // rows of the table.
    stream(0)->deliver(ScreenFrame{ScreenFrameStatus::complete, PixelBuffer(), 1});
    EXPECT_EQ(pictures(), 4u);
}

TEST_F(ScreenSourceTest, ASystemStopIsLoggedAndReportedAndOnlyTheCurrentStreamGoesIdle) {
    LogCapture logged;
    // Of a stream already replaced: reported, the running one stays.
    ASSERT_EQ(apply(full), nullptr);
    ASSERT_EQ(apply(other), nullptr);
    stream(0)->stopBySystem(std::make_exception_ptr(std::runtime_error("gone")));
    // Read without waiting, so the stop callback must have run by the time stopBySystem returns.
    EXPECT_EQ(stops_, 1);
    EXPECT_TRUE(logged.contains({LogLevel::error, "host", "Capture stopped: gone"})) << logged;
    log_->clear();
    ASSERT_EQ(apply(CaptureTarget{8, Rect::make(0, 0, 640, 512), 640, 512}), nullptr);
    // An update without a lookup shows that the source still holds the stream on display 8.
    EXPECT_THAT(calls(), ElementsAre(testing::StartsWith("capture.update 8")));

    // Of the running stream: idle, so that the next apply starts a new one.
    stream(1)->stopBySystem(std::make_exception_ptr(std::runtime_error("monitor deleted")));
    EXPECT_EQ(stops_, 2);
    // A stream the system has stopped may still deliver; its frames must not pass.
    stream(1)->deliver(frame());
    EXPECT_EQ(pictures(), 0u);
    log_->clear();
    ASSERT_EQ(apply(other), nullptr);
    EXPECT_THAT(calls(), ElementsAre("capture.displays", "capture.make 8", "capture.start 8"));
}

TEST(ScreenSourceConfiguration, OnePicturePerFrameIntervalAtMost) {
    // The interval is a second divided by the rate and cut to whole nanoseconds: 1'000'000'000 /
    // 60 gives 16'666'666. Zero and negative rates count as one frame per second, which also
    // avoids dividing by zero.
    const std::pair<std::int64_t, std::int64_t> rates[] = {{60, 16'666'666}, {30, 33'333'333}, {120, 8'333'333},
                                                          {0, 1'000'000'000}, {-5, 1'000'000'000}};
    for (auto [fps, nanos] : rates) {
        SCOPED_TRACE(fps);
        const auto c = ScreenSource::configuration(full, fps);
        EXPECT_EQ(c.minimumFrameInterval.count(), nanos);
        EXPECT_EQ(c.sourceRect, full.sourceRect);
        EXPECT_EQ(c.pixelWidth, 1280);
        EXPECT_EQ(c.pixelHeight, 720);
        EXPECT_TRUE(c.showsCursor);
    }
}

}  // namespace
}  // namespace orvo
