// The display producer on a real X server: an Xvfb of the suite's own with RandR monitors,
// real X clients drawing into windows, and the X11 capture (MIT-SHM, XDamage, the XFixes
// cursor, swscale to I420).
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/log/log_capture.h"
#include "hostkit/capture/capture_failure.h"
#include "hostkit/capture/screen_source.h"
#include "screen_source_support.h"
#include "platform/linux/x11_screen_capture.h"
#include "support/x11_colour_window.h"
#include "support/xvfb_fixture.h"

namespace orvo::test {
namespace {

using namespace std::chrono_literals;

struct Yuv {
    int y = 0, u = 0, v = 0;
};

// BT.709, limited range.
Yuv expected(Rgb c) {
    const double r = c.r / 255.0, g = c.g / 255.0, b = c.b / 255.0;
    const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    // The divisors, 2 x (1 - 0.0722) and 2 x (1 - 0.2126), bring the colour differences into -0.5
    // to 0.5. For red y is 0.2126, so Y is 16 + 46.6, rounded to 63, and V is 128 + 224 x 0.5 =
    // 240.
    return {int(std::lround(16 + 219 * y)), int(std::lround(128 + 224 * (b - y) / 1.8556)),
            int(std::lround(128 + 224 * (r - y) / 1.5748))};
}

// Reads one pixel of a planar 4:2:0 picture. Rows are found by linesize, which can exceed the
// width, and the chroma planes are halved both ways: pixel 300,250 takes its U and V from 150,125.
// Nothing checks the range, so x and y must lie inside the picture.
Yuv at(const Picture& p, int x, int y) {
    const AVFrame* f = p.buffer.frame();
    return {f->data[0][std::size_t(y) * f->linesize[0] + x], f->data[1][std::size_t(y / 2) * f->linesize[1] + x / 2],
            f->data[2][std::size_t(y / 2) * f->linesize[2] + x / 2]};
}

// Compares each component on its own; the tolerance takes up rounding in the conversion from RGB.
bool near(Yuv a, Yuv b, int tolerance = 3) {
    return std::abs(a.y - b.y) <= tolerance && std::abs(a.u - b.u) <= tolerance && std::abs(a.v - b.v) <= tolerance;
}

std::ostream& operator<<(std::ostream& os, Yuv c) { return os << "YUV(" << c.y << "," << c.u << "," << c.v << ")"; }

constexpr Rgb red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255}, grey{128, 128, 128};

class ScreenSourceX11 : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The screen is larger than its two monitors together, which leaves room for a pointer and
        // windows that no monitor shows, and for a further monitor below the first.
        xvfb_ = new XvfbServer("2048x1200x24");
        xvfb_->setMonitors({{"phys0", 0, 0, 1280, 720, true}, {"phys1", 1280, 0, 640, 480, false}});
    }
    static void TearDownTestSuite() {
        delete xvfb_;
        xvfb_ = nullptr;
    }

    ScreenSourceX11() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {
        capture_ = platform::X11ScreenCapture::open({.display = xvfb_->display()});
        if (!capture_) throw std::runtime_error("no X11 capture on " + xvfb_->display());
        client_ = std::make_unique<X11ColourWindow>(xvfb_->display(), 100, 100, 400, 300);
        // The pointer starts outside every monitor.
        client_->warpPointer(2000, 1150);
        phys0_ = client_->monitorID("phys0");
        phys1_ = client_->monitorID("phys1");
        source_ = makeSource();
    }
    ~ScreenSourceX11() override {
        if (source_) stop();
        source_.reset();
        capture_.reset();
        work_.reset();
        thread_.join();
    }

    // A producer over capture_ that records its pictures and stops.
    std::shared_ptr<ScreenSource> makeSource() {
        return ScreenSource::make(
            capture_,
            [this](Picture p) {
                std::lock_guard lock(mutex_);
                pictures_.push_back(std::move(p));
                changed_.notify_all();
            },
            [this](std::exception_ptr e) {
                std::lock_guard lock(mutex_);
                stops_.push_back(e);
                changed_.notify_all();
            },
            ScreenSource::Timings{.callLimit = 10s, .lookupAttempts = 3, .lookupPause = 10ms});
    }

    std::exception_ptr apply(CaptureTarget target, std::int64_t fps = 60) {
        return test::applyToEnd(io_, source_, target, fps);
    }
    void stop() { test::stopToEnd(io_, source_); }

    std::size_t count() {
        std::lock_guard lock(mutex_);
        return pictures_.size();
    }
    // Returns a copy made under the lock, since a reference could dangle when the next picture
    // makes the vector grow.
    Picture picture(std::size_t i) {
        std::lock_guard lock(mutex_);
        return pictures_.at(i);
    }
    // Waits until picture number `from` or a later one satisfies `ok`; its number, or nothing.
    std::optional<std::size_t> waitFor(std::size_t from, const std::function<bool(const Picture&)>& ok,
                                       std::chrono::milliseconds limit = 20s) {
        std::unique_lock lock(mutex_);
        std::optional<std::size_t> found;
        // The test runs with mutex_ held, so `ok` must not call count() or picture(), which would
        // lock it again. Each wake-up scans from `from` anew, so a match among pictures already
        // there returns at once.
        changed_.wait_for(lock, limit, [&] {
            // The conversion to bool asks whether the optional holds a number, so a match at
            // picture 0 counts as found as well.
            for (std::size_t i = from; i < pictures_.size(); ++i)
                if (ok(pictures_[i])) return bool(found = i);
            return false;
        });
        return found;
    }
    // Waits until no picture has come for `quiet`; the count then.
    std::size_t settle(std::chrono::milliseconds quiet = 300ms) {
        std::unique_lock lock(mutex_);
        for (;;) {
            const std::size_t n = pictures_.size();
            // Each new picture starts the quiet time afresh; the loop ends when a whole period
            // passes with the count unchanged.
            if (!changed_.wait_for(lock, quiet, [&] { return pictures_.size() != n; })) return n;
        }
    }

    static XvfbServer* xvfb_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
    std::shared_ptr<platform::X11ScreenCapture> capture_;
    std::unique_ptr<X11ColourWindow> client_;
    std::uint32_t phys0_ = 0, phys1_ = 0;
    std::shared_ptr<ScreenSource> source_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Picture> pictures_;
    std::vector<std::exception_ptr> stops_;
};

XvfbServer* ScreenSourceX11::xvfb_ = nullptr;

TEST_F(ScreenSourceX11, AColourShowsInTheNextPictureButOneAndABurstEndsOnItsLastColour) {
    client_->fill(grey);
    ASSERT_EQ(apply({phys0_, Rect::make(0, 0, 1280, 720), 1280, 720}), nullptr);
    // The point 300,250 lies in the client window, which covers 100 to 500 across and 100 to 400
    // down. The monitor sits at the origin and is not scaled, so picture and screen coordinates
    // agree.
    const auto shows = [](Rgb c) { return [c](const Picture& p) { return near(at(p, 300, 250), expected(c)); }; };
    ASSERT_TRUE(waitFor(0, shows(grey))) << "no first picture";

    // One grab may have been under way when the fill was done; the one after it has it.
    for (Rgb c : {red, green, blue}) {
        SCOPED_TRACE(testing::Message() << int(c.r) << "," << int(c.g) << "," << int(c.b));
        // Counted before the fill, so that no earlier picture can satisfy the wait.
        const std::size_t before = count();
        client_->fill(c);
        const auto found = waitFor(before, shows(c));
        ASSERT_TRUE(found);
        EXPECT_LE(*found, before + 1);
        EXPECT_EQ(picture(*found).buffer.width(), 1280);
        EXPECT_EQ(picture(*found).buffer.format(), AV_PIX_FMT_YUV420P);
    }

    // Fills faster than the frame rate: the pictures end on the last one.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // The colours alternate and blue comes only at the end, so a last picture in red or green
        // means that the final change was missed.
        for (int i = 0; i < 200; ++i) client_->fillNow(i % 2 ? red : green);
        client_->fillNow(blue);
        client_->sync();
        const std::size_t last = settle();
        ASSERT_GT(last, 0u);
        EXPECT_TRUE(near(at(picture(last - 1), 300, 250), expected(blue))) << at(picture(last - 1), 300, 250);
        // Back to grey, so that the blue expected in the next round cannot be left over from this
        // one. Waiting from `last` skips the pictures already seen.
        client_->fill(grey);
        ASSERT_TRUE(waitFor(last, shows(grey)));
    }
}

TEST_F(ScreenSourceX11, AStillScreenGivesNoPicturesAndThePointerBringsOneWithTheCursor) {
    client_->fill(green);
    ASSERT_EQ(apply({phys0_, Rect::make(0, 0, 1280, 720), 1280, 720}), nullptr);
    // The first picture comes without any change on screen; after that the count must hold.
    const std::size_t still = settle();
    ASSERT_GE(still, 1u);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(count(), still) << "pictures of a still screen";

    // Damage outside the rectangle changes nothing inside it.
    X11ColourWindow outside(xvfb_->display(), 1300, 600, 200, 200);
    outside.fill(red);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(count(), still) << "pictures for damage outside the rectangle";

    // Moves the pointer into the captured area. No window changes, so the pictures that follow are
    // owed to the pointer alone.
    client_->warpPointer(300, 250);
    const X11ColourWindow::Cursor cursor = client_->cursor();
    ASSERT_EQ(cursor.x, 300);
    // An opaque cursor pixel, where the picture must show the cursor instead of the window.
    int cx = -1, cy = -1;
    // The break leaves only the inner loop; the check of cx ends the outer one, so the first
    // opaque pixel is kept.
    for (int y = 0; y < cursor.height && cx < 0; ++y)
        for (int x = 0; x < cursor.width; ++x)
            if ((cursor.pixels[std::size_t(y) * cursor.width + x] >> 24) == 0xff) {
                cx = x;
                cy = y;
                break;
            }
    ASSERT_GE(cx, 0) << "the cursor has no opaque pixel";
    // The top byte is alpha, and the casts below keep the low eight bits of each shift: red, green
    // and blue.
    const std::uint32_t argb = cursor.pixels[std::size_t(cy) * cursor.width + cx];
    const Rgb drawn{std::uint8_t(argb >> 16), std::uint8_t(argb >> 8), std::uint8_t(argb)};
    // The hotspot is the point of the image that sits on the pointer, so the image begins at the
    // pointer minus the hotspot. With a hotspot of 4, image column 6 would be drawn at x 302.
    const int px = 300 - cursor.xhot + cx, py = 250 - cursor.yhot + cy;
    // The tolerance is wider here because a chroma sample covers two by two pixels, so the
    // cursor's neighbours mix into its colour.
    const auto found = waitFor(still, [&](const Picture& p) { return near(at(p, px, py), expected(drawn), 8); });
    ASSERT_TRUE(found) << "no picture with the cursor; last " << at(picture(count() - 1), px, py);
    // A point in the window away from the cursor, which must keep the window's colour.
    EXPECT_TRUE(near(at(picture(*found), 200, 150), expected(green)));
}

TEST_F(ScreenSourceX11, AFourByThreeDisplayFillsASixteenByNineTargetBetweenBlackBars) {
    // Covers the second monitor exactly, so whatever is not red in the picture is a bar.
    X11ColourWindow cover(xvfb_->display(), 1280, 0, 640, 480);
    cover.fill(red);
    ASSERT_EQ(apply({phys1_, Rect::make(0, 0, 640, 480), 1280, 720}), nullptr);
    const auto found = waitFor(0, [](const Picture& p) { return near(at(p, 640, 360), expected(red)); });
    ASSERT_TRUE(found);
    const Picture p = picture(*found);
    ASSERT_EQ(p.buffer.width(), 1280);
    ASSERT_EQ(p.buffer.height(), 720);
    // The picture must also carry the matrix and range it was converted with, or a later stage
    // could read its colours wrongly.
    EXPECT_EQ(p.buffer.frame()->colorspace, AVCOL_SPC_BT709);
    EXPECT_EQ(p.buffer.frame()->color_range, AVCOL_RANGE_MPEG);
    // 640x480 scaled by 1.5 is 960x720, from x 160 to 1120.
    struct Probe {
        int x, y;
        Yuv colour;
    };
    const Yuv black{16, 128, 128};
    // The probes at x 150 and 1130 lie ten pixels outside the scaled image, those at 170 and 1110
    // ten inside, so a shifted or stretched image fails. The corners show that the bars reach the
    // edges.
    for (const Probe& probe : {Probe{0, 0, black}, Probe{150, 360, black}, Probe{1130, 700, black},
                               Probe{1279, 719, black}, Probe{170, 10, expected(red)}, Probe{640, 360, expected(red)},
                               Probe{1110, 710, expected(red)}}) {
        SCOPED_TRACE(testing::Message() << probe.x << "," << probe.y);
        EXPECT_TRUE(near(at(p, probe.x, probe.y), probe.colour)) << at(p, probe.x, probe.y);
    }
    // Fixed numbers for the helper itself, since an error in its formula would otherwise shift the
    // expectations of every colour check.
    EXPECT_EQ(expected(red).y, 63);
    EXPECT_EQ(expected(red).v, 240);

    // The same display again with another area and size: re-configured, its next picture new-sized.
    const std::size_t before = count();
    ASSERT_EQ(apply({phys1_, Rect::make(0, 0, 320, 240), 320, 240}), nullptr);
    // Waits for the size instead of taking the next picture, as one of the old size may still
    // arrive after the count.
    ASSERT_TRUE(waitFor(before, [](const Picture& q) { return q.buffer.width() == 320 && q.buffer.height() == 240; }));
}

TEST_F(ScreenSourceX11, AMissingDisplayIsNotFoundAndADeletedOneStopsTheCapture) {
    const std::exception_ptr missing = apply({12345, Rect::make(0, 0, 100, 100), 100, 100});
    ASSERT_NE(missing, nullptr);
    try {
        std::rethrow_exception(missing);
    } catch (const CaptureFailure& f) {
        EXPECT_EQ(f, CaptureFailure::displayNotFound(12345));
    }

    LogCapture log;
    // Lies in the free strip under the first monitor, from y 720 to the screen's lower edge at
    // 1200.
    xvfb_->addMonitor({"extra", 0, 720, 640, 480, false});
    const std::uint32_t extra = client_->monitorID("extra");
    ASSERT_EQ(apply({extra, Rect::make(0, 0, 640, 480), 640, 480}), nullptr);
    // Any picture will do: it shows that the capture runs before its monitor is deleted.
    ASSERT_TRUE(waitFor(0, [](const Picture&) { return true; }));
    xvfb_->deleteMonitor("extra");
    {
        std::unique_lock lock(mutex_);
        // changed_ is signalled for pictures too, so the predicate has to look at stops_ itself.
        ASSERT_TRUE(changed_.wait_for(lock, 20s, [&] { return !stops_.empty(); })) << "no stop";
    }
    bool logged = false;
    // Compares only the prefix, because the rest of the line is the platform's own error text.
    for (const LogLine& line : log.lines())
        logged = logged || (line.level == LogLevel::error && line.text.rfind("Capture stopped: ", 0) == 0);
    EXPECT_TRUE(logged) << log;
    // Idle now: the next apply looks the display up again and does not find it.
    EXPECT_NE(apply({extra, Rect::make(0, 0, 640, 480), 640, 480}), nullptr);
}

TEST_F(ScreenSourceX11, AnAreaOutsideItsDisplayFailsTheApply) {
    struct Case {
        const char* name;
        Rect area;
        bool fails;
    };
    for (const Case& c : {Case{"beyond the right edge", Rect::make(700, 0, 100, 100), true},
                          Case{"above the top", Rect::make(0, -300, 100, 200), true},
                          Case{"partly inside: clipped", Rect::make(600, 400, 100, 100), false}}) {
        SCOPED_TRACE(c.name);
        stop();
        const std::exception_ptr error = apply({phys1_, c.area, 100, 100});
        EXPECT_EQ(error != nullptr, c.fails);
    }
}

// Another client's server grab holds back every answer: the capture gives its connection
// up after its limit, ends its stream, makes a new connection at the next apply once the
// grab is over, and its end never waits for the grab.
TEST_F(ScreenSourceX11, AServerGrabNeitherHangsTheCaptureNorItsEnd) {
    source_.reset();
    capture_ = platform::X11ScreenCapture::open({.display = xvfb_->display(), .roundTripLimit = 300ms});
    ASSERT_NE(capture_, nullptr);
    source_ = makeSource();
    client_->fill(green);
    ASSERT_EQ(apply({phys0_, Rect::make(0, 0, 1280, 720), 640, 360}), nullptr);
    ASSERT_TRUE(waitFor(0, [](const Picture&) { return true; }));

    X11ColourWindow grabber(xvfb_->display(), 1300, 600, 100, 100);
    grabber.grabServer();
    grabber.warpPointer(300, 200);  // the capture asks where the pointer went, and waits
    {
        std::unique_lock lock(mutex_);
        EXPECT_TRUE(changed_.wait_for(lock, 20s, [&] { return !stops_.empty(); })) << "the stream did not end";
    }
    grabber.ungrabServer();

    {
        SCOPED_TRACE("a new connection at the next apply");
        client_->fill(red);
        const std::size_t before = count();
        ASSERT_EQ(apply({phys0_, Rect::make(0, 0, 1280, 720), 640, 360}), nullptr);
        EXPECT_TRUE(waitFor(before, [](const Picture& p) { return near(at(p, 200, 150), expected(red)); }));
    }

    {
        SCOPED_TRACE("the end during a grab");
        grabber.grabServer();
        grabber.warpPointer(310, 210);
        // Ended as the host ends, with its stream still running.
        auto ending = std::async(std::launch::async, [this] {
            source_.reset();
            capture_.reset();
        });
        const bool ended = ending.wait_for(15s) == std::future_status::ready;
        grabber.ungrabServer();
        ending.get();
        EXPECT_TRUE(ended) << "the capture's end waited for the grab";
    }
}

// A connection the server ends (xkill) ends the stream; the next apply connects again.
TEST_F(ScreenSourceX11, ALostConnectionIsMadeAgainAtTheNextApply) {
    client_->fill(blue);
    ASSERT_EQ(apply({phys0_, Rect::make(0, 0, 1280, 720), 640, 360}), nullptr);
    ASSERT_TRUE(waitFor(0, [](const Picture&) { return true; }));
    ASSERT_TRUE(client_->killClientHolding("DamageExt")) << "no client holds the capture's damage";
    {
        std::unique_lock lock(mutex_);
        ASSERT_TRUE(changed_.wait_for(lock, 20s, [&] { return !stops_.empty(); })) << "the stream did not end";
    }
    client_->fill(red);
    const std::size_t before = count();
    ASSERT_EQ(apply({phys0_, Rect::make(0, 0, 1280, 720), 640, 360}), nullptr);
    EXPECT_TRUE(waitFor(before, [](const Picture& p) { return near(at(p, 200, 150), expected(red)); }));
}

}  // namespace
}  // namespace orvo::test
