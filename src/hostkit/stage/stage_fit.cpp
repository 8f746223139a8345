// Moving a window into the stage's window area and waiting for it to get there.
#include <algorithm>
#include <cmath>

#include "common/log/log.h"
#include "common/log/trace.h"
#include "hostkit/stage/live_stage_controller.h"
#include "runtime/task.h"

namespace orvo {

namespace {

constexpr double kSizeTolerance = 1;  // a window this close to the area's size has fitted
constexpr int kTries = 2;
// A frame that stayed the same over more than this many waits in a row has settled.
constexpr int kStableWaits = 2;

// A window fits when it is no larger than the area and short of it by less than one of
// the steps it grows in (a terminal's character cell), or by less than a point.
bool fits(const Rect& settled, const Rect& area, const Size& step) {
    auto side = [](double got, double aim, double inc) {
        return got < aim + kSizeTolerance && got > aim - std::max(kSizeTolerance, inc);
    };
    return side(settled.width(), area.width(), step.width) && side(settled.height(), area.height(), step.height);
}

}  // namespace

asio::awaitable<LiveStageController::FitResult> LiveStageController::fit(AXWindow window) {
    auto self = shared_from_this();
    const Rect area = windowArea;
    if (area.isEmpty()) co_return FitResult{};
    std::optional<Rect> settled;
    Rect aim = area;
    for (int attempt = 1; attempt <= kTries; ++attempt) {
        window.setFrame(aim);
        settled = co_await settledFrame(window, aim);
        // Unreadable, or the presentation's session ended: nothing more to ask of it.
        if (!settled || co_await cancelled()) co_return FitResult{};
        ORVO_TRACE("fit {} into {}, got {} (try {})", titleOf(window), traceRect(area), traceRect(*settled), attempt);
        const Size step = window.resizeIncrement().value_or(Size{1, 1});
        if (fits(*settled, area, step)) {
            // Of the right size but off its place: corrected once.
            if (attempt < kTries && !matches(*settled, Rect::make(area.minX(), area.minY(), settled->width(),
                                                                  settled->height()))) {
                aim = correctedFrame(Rect::make(area.minX(), area.minY(), settled->width(), settled->height()),
                                     *settled);
                aim = Rect::make(aim.minX(), aim.minY(), area.width(), area.height());
                continue;
            }
            co_return FitResult{};
        }
        aim = area;
    }

    const auto stage = stageBounds();
    if (!stage || !settled->intersects(*stage)) {
        Logger::host().notice("A window of pid {} did not move onto the stage", window.pid());
        co_return FitResult{SourceNote::appHasNoWindow, std::nullopt};
    }
    FitResult result{SourceNote::windowSizeLimited, std::nullopt};
    if (settled->width() > area.width() + kSizeTolerance || settled->height() > area.height() + kSizeTolerance)
        result.minimum = Size{std::max(settled->width(), area.width()), std::max(settled->height(), area.height())};
    const double w = std::min(settled->width(), area.width());
    const double h = std::min(settled->height(), area.height());
    const Point mid = area.center();
    window.setFrame(Rect::make(mid.x - w / 2, std::max(area.minY(), mid.y - h / 2), w, h));
    co_return result;
}

// Returns at once when the frame matches the target, else when it has stopped changing or
// settleWaits is used up. Two failed reads compare equal, so a window whose frame stays unreadable
// ends the wait too and gives nothing.
asio::awaitable<std::optional<Rect>> LiveStageController::settledFrame(AXWindow window, Rect target) {
    auto self = shared_from_this();
    auto close = [&](const std::optional<Rect>& frame) { return frame && matches(*frame, target); };
    std::optional<Rect> read = window.frame();
    if (close(read)) co_return read;
    std::optional<Rect> previous = read;
    int stable = 0;
    for (int wait = 1;; ++wait) {
        co_await parts_.clock->sleep(timings_.settleWait);  // cancelled: read at once
        read = window.frame();
        if (read == previous) {
            // stable counts the earlier unchanged waits, so the fourth unchanged wait in a row
            // returns; a change starts the count again.
            if (stable > kStableWaits || wait >= timings_.settleWaits) co_return read;
            ++stable;
        } else {
            if (wait >= timings_.settleWaits) co_return read;
            stable = 0;
        }
        if (close(read)) co_return read;
        previous = read;
    }
}

void LiveStageController::restore(const AXWindow& window) {
    auto it = std::find_if(placed_.begin(), placed_.end(), [&](const Placed& p) { return p.window == window; });
    if (it == placed_.end()) return;
    // Copied out first, as erase() invalidates the iterator.
    Placed entry = *it;
    placed_.erase(it);
    startTrip({std::move(entry)});
}

}  // namespace orvo
