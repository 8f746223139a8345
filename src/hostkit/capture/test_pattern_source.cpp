/*
 * Paints numbered test pictures on a timer and hands them to a callback. Applying a target moves
 * to the source's serial queue, renews the buffer pool when the size changes and restarts the
 * timer; each tick then draws one picture and arms the next. A generation number ties a pending
 * tick to the start that armed it, so a restart or stop makes older ticks fall away.
 */
#include "hostkit/capture/test_pattern_source.h"

#include <algorithm>
#include <cmath>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <cairo.h>
#include <fmt/format.h>

#include "hostkit/server/boot_clock.h"

namespace orvo {

// Shared ownership is required, since apply, stop and tick take shared or weak pointers to the
// source itself.
std::shared_ptr<TestPatternSource> TestPatternSource::make(const Executor& compute,
                                                           std::function<void(Picture)> onFrame) {
    return std::shared_ptr<TestPatternSource>(new TestPatternSource(compute, std::move(onFrame)));
}

TestPatternSource::TestPatternSource(const Executor& compute, std::function<void(Picture)> onFrame)
    : queue_(makeSerialQueue(compute)), onFrame_(std::move(onFrame)), timer_(queue_) {}

TestPatternSource::~TestPatternSource() = default;

asio::awaitable<void> TestPatternSource::apply(CaptureTarget target, std::int64_t framesPerSecond) {
    auto self = shared_from_this();
    auto body = [self, target, framesPerSecond]() -> asio::awaitable<void> {
        if (target.pixelWidth != self->width_ || target.pixelHeight != self->height_) {
            self->width_ = target.pixelWidth;
            self->height_ = target.pixelHeight;
            self->pool_.reset();
            try {
                self->pool_ = std::make_unique<PixelBufferPool>(target.pixelWidth, target.pixelHeight, AV_PIX_FMT_BGRA);
            } catch (const std::exception&) {
                // No pool, no pictures: every tick finds nothing to draw into.
            }
        }
        // Keeps the divisor above zero: a rate of 0 becomes 1, and 60 becomes 30, an interval of
        // about 33.3 ms.
        const std::int64_t rate = std::clamp<std::int64_t>(framesPerSecond, 1, maxFramesPerSecond);
        self->startTimer(std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(1)) /
                         rate);
        co_return;
    };
    co_await asio::co_spawn(queue_, std::move(body), asio::use_awaitable);
}

asio::awaitable<void> TestPatternSource::stop() {
    auto self = shared_from_this();
    auto body = [self]() -> asio::awaitable<void> {
        // Cancelling cannot recall a tick whose handler is already queued. Generation 0 matches no
        // start, as starts_ counts from 1, so such a tick returns without drawing.
        self->generation_ = 0;
        self->timer_.cancel();
        co_return;
    };
    co_await asio::co_spawn(queue_, std::move(body), asio::use_awaitable);
}

void TestPatternSource::startTimer(std::chrono::steady_clock::duration interval) {
    timer_.cancel();
    generation_ = ++starts_;
    interval_ = interval;
    timer_.expires_at(std::chrono::steady_clock::now());
    tick(generation_);
}

// The wait holds only a weak pointer, so a running timer does not keep the source alive. The error
// code goes unread because the generation test already drops cancelled waits.
void TestPatternSource::tick(std::uint64_t generation) {
    std::weak_ptr<TestPatternSource> weak = weak_from_this();
    timer_.async_wait([weak, generation](std::error_code) {
        auto self = weak.lock();
        if (!self || self->generation_ != generation) return;
        self->drawOne();
        // Deadlines step from the previous one, so the rate holds while drawing takes time;
        // after a long stall it starts afresh instead of catching up.
        auto next = self->timer_.expiry() + self->interval_;
        const auto now = std::chrono::steady_clock::now();
        // With a 40 ms interval and a deadline at 1000 ms, the next is 1040. If drawing ends at
        // 1070 it stands and fires at once; at 1090 it lies more than an interval back and becomes
        // 1090.
        if (next < now - self->interval_) next = now;
        self->timer_.expires_at(next);
        self->tick(generation);
    });
}

void TestPatternSource::drawOne() {
    if (!pool_) return;
    PixelBuffer buffer = pool_->make();
    if (!buffer.valid()) return;
    ++frame_;
    if (!draw(buffer, frame_)) return;
    onFrame_(Picture{std::move(buffer), uptimeNanos()});
}

// A width of 1920 gives 80; widths below 792 all give 32.
std::int64_t TestPatternSource::gridSpacing(std::int64_t width) {
    return std::max<std::int64_t>(width / 24, 32);
}

// The two branches meet at 432, where 432 / 24 is 18; a height of 1080 gives 45.
std::int64_t TestPatternSource::captionSize(std::int64_t height) {
    return height < 432 ? 18 : height / 24;
}

std::string TestPatternSource::caption(std::int64_t width, std::int64_t height, std::int64_t frame) {
    return fmt::format("Orvo Window test pattern  {}×{}  #{}", width, height, frame);
}

bool TestPatternSource::draw(const PixelBuffer& buffer, std::int64_t frame) {
    if (!buffer.valid() || buffer.format() != AV_PIX_FMT_BGRA) return false;
    const int w = static_cast<int>(buffer.width()), h = static_cast<int>(buffer.height());
    // Cairo's ARGB32 is BGRA in memory on this little-endian machine.
    cairo_surface_t* surface =
        cairo_image_surface_create_for_data(buffer.data(), CAIRO_FORMAT_ARGB32, w, h, buffer.bytesPerRow());
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return false;
    }
    cairo_t* cr = cairo_create(surface);
    // The pattern is laid out with its origin at the bottom left; cairo's is at the top left.
    auto y = [h](double up) { return h - up; };

    cairo_set_source_rgb(cr, 0.93, 0.92, 0.89);
    cairo_paint(cr);

    const std::int64_t s = gridSpacing(w);
    cairo_set_source_rgb(cr, 0.75, 0.74, 0.70);
    cairo_set_line_width(cr, 1);
    for (std::int64_t x = 0; x <= w; x += s) {
        cairo_move_to(cr, double(x), y(0));
        cairo_line_to(cr, double(x), y(h));
    }
    for (std::int64_t up = 0; up <= h; up += s) {
        cairo_move_to(cr, 0, y(double(up)));
        cairo_line_to(cr, w, y(double(up)));
    }
    cairo_stroke(cr);

    cairo_set_source_rgb(cr, 0.8, 0.3, 0.2);
    cairo_set_line_width(cr, 6);
    // A stroke is centred on its path, so an inset of 3 puts the 6 wide line's outer edge on the
    // picture's edge.
    cairo_rectangle(cr, 3, 3, w - 6, h - 6);
    cairo_stroke(cr);

    // Motion follows the picture number, not a clock, so at 15 pictures a second the disc moves at
    // half speed. At 1920×1080 its centre keeps within 192 to 1728 across and 162 to 918 up, with
    // a radius of about 77, so it stays whole.
    const double t = double(frame) / 30;
    const double r = std::min(w, h) / 14.0;
    const double cx = (std::sin(t) * 0.4 + 0.5) * w;
    const double cy = (std::sin(1.7 * t) * 0.35 + 0.5) * h;
    cairo_set_source_rgb(cr, 0.2, 0.33, 0.4);
    cairo_arc(cr, cx, y(cy), r, 0, 2 * M_PI);
    cairo_fill(cr);

    cairo_save(cr);
    cairo_select_font_face(cr, "monospace", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, double(captionSize(h)));
    cairo_set_source_rgb(cr, 0.12, 0.13, 0.14);
    cairo_move_to(cr, 0.6 * double(s), y(0.6 * double(s)));
    cairo_show_text(cr, caption(w, h, frame).c_str());
    cairo_restore(cr);

    cairo_destroy(cr);
    // Completes pending drawing before the pixels are read. The surface only borrows the buffer's
    // memory, so destroying it leaves the picture in place.
    cairo_surface_flush(surface);
    cairo_surface_destroy(surface);
    return true;
}

}  // namespace orvo
