// The stage's one-second upkeep: the trips home that could not end at once, and the
// idle stage kept clear of the pointer and of other applications' windows.
#include <algorithm>
#include <cmath>

#include <unistd.h>

#include "common/log/log.h"
#include "common/log/trace.h"
#include "hostkit/stage/live_stage_controller.h"

namespace orvo {

namespace {

constexpr double kFrameTolerance = 2;
constexpr double kFallbackShare = 0.8;

// Ordinary windows: what the window server keeps in its normal layer.
bool ordinary(platform::WindowType type) { return type != platform::WindowType::other; }

}  // namespace

void LiveStageController::settleWindows() {
    const auto now = parts_.clock->now();
    std::erase_if(unsettled_, [&](const Trip& t) {
        if (now - t.since >= timings_.unsettledLimit) return true;
        auto view = serverWindow(t.window);
        if (!view) return true;  // gone
        if (!view->onscreen) return false;
        if (matches(view->frame, t.home.frame)) return true;  // settled by itself
        // Maximized or full screen again at home: its frame is not the one recorded.
        if (t.home.maximized || t.home.fullScreen) return true;
        t.window.setFrame(t.home.frame);
        ORVO_TRACE("{} showed again, set to {}", titleOf(t.window), traceRect(t.home.frame));
        return true;
    });
}

void LiveStageController::guardIdle() {
    const auto id = display_.displayID();
    if (!placed_.empty()) {
        // Without a session nothing should be on the stage for long: a presentation that
        // ended after its session, or windows of a session whose release never came.
        const auto now = parts_.clock->now();
        if (!orphanedSince_ || now - lastIdleTick_ > timings_.idleTickGap) orphanedSince_ = now;
        lastIdleTick_ = now;
        if (now - *orphanedSince_ < timings_.orphanGrace) return;
        orphanedSince_.reset();
        Logger::host().notice("Sending {} windows home that no session holds", placed_.size());
        auto body = [self = shared_from_this()]() -> asio::awaitable<void> { co_await self->sendAllHome(); };
        Task<void>::spawn(parts_.main, std::move(body));
        return;
    }
    orphanedSince_.reset();
    if (!id) return;
    const auto stage = stageBounds();
    if (stage && parts_.pointer) {
        auto at = parts_.pointer->pointerPosition();
        auto main = directory_.mainScreen();
        if (at && main && stage->contains({at->x, at->y})) {
            const Point centre = main->bounds.center();
            parts_.pointer->movePointer({centre.x, centre.y});
            trace([] { return std::string("pointer found on the idle stage, sent home"); });
        }
    }
    evictStrangers(*id);
}

// Works in two passes: the window server's list tells which processes have a window on the stage,
// then each process's own windows are asked for their frames and moved. A process is listed once
// however many windows it has there.
void LiveStageController::evictStrangers(std::uint32_t displayID) {
    auto screen = directory_.screen(displayID);
    if (!screen || !parts_.windows->allowed()) return;
    const Rect area = screen->bounds;
    auto& access = *parts_.windows;
    std::vector<std::int32_t> strangers;
    const std::int32_t self = ::getpid();
    for (const auto& d : access.system().windows()) {
        // Leaving out this process keeps the program from evicting its own windows.
        if (!d.viewable || !ordinary(d.type) || d.pid == 0 || d.pid == self) continue;
        if (!access.toGlobal(d.frame).intersects(area)) continue;
        if (std::find(strangers.begin(), strangers.end(), d.pid) == strangers.end()) strangers.push_back(d.pid);
    }
    for (std::int32_t pid : strangers) {
        for (const auto& window : access.windows(pid)) {
            auto frame = window.frame();
            // Checked again for each window, because the process was picked for one window and its
            // others may lie elsewhere.
            if (!frame || !frame->intersects(area) || isPlaced(window)) continue;
            // A remembered home wins; otherwise the window's present size is centred on the main
            // screen.
            auto home = homes_.find(window.number());
            const Rect target = home != homes_.end() ? home->second.frame : fallbackFrame(frame->size);
            window.setFrame(target);
            ORVO_TRACE("evicted {} from the stage", titleOf(window));
        }
    }
}

// Gives nothing when access is not allowed, the number is unknown, or it now belongs to another
// process. settleWindows reads each of these as a window that is gone.
std::optional<LiveStageController::ServerView> LiveStageController::serverWindow(const AXWindow& window) const {
    auto& access = *parts_.windows;
    if (!access.allowed()) return std::nullopt;
    auto d = access.system().describe(window.number());
    if (!d || d->pid != window.pid()) return std::nullopt;
    return ServerView{access.toGlobal(d->frame), d->viewable};
}

// Left, top, width and height may each differ by up to 2, inclusive: lefts of 100 and 102 match,
// 100 and 103 do not.
bool LiveStageController::matches(const Rect& a, const Rect& b) {
    // Read as standardised rectangles, as negative sizes are.
    auto minX = [](const Rect& r) { return std::min(r.minX(), r.maxX()); };
    auto minY = [](const Rect& r) { return std::min(r.minY(), r.maxY()); };
    return std::abs(minX(a) - minX(b)) <= kFrameTolerance && std::abs(minY(a) - minY(b)) <= kFrameTolerance &&
           std::abs(std::abs(a.width()) - std::abs(b.width())) <= kFrameTolerance &&
           std::abs(std::abs(a.height()) - std::abs(b.height())) <= kFrameTolerance;
}

// Uses the main screen, else the first one listed. With no screen at all the window keeps its size
// and goes to the origin.
Rect LiveStageController::fallbackFrame(Size size) const {
    auto screen = directory_.mainScreen();
    if (!screen) {
        auto all = directory_.screens();
        if (!all.empty()) screen = all.front();
    }
    if (!screen) return fallbackFrame(size, std::nullopt);
    return fallbackFrame(size, directory_.visibleFrame(*screen, parts_.windows->system().struts()));
}

// Shrinks a window but never enlarges it. In a visible area of 1000 x 800 at the origin, a 1200 x
// 300 window becomes 800 x 300 and is centred at (500, 400), so its corner lands at (100, 250).
Rect LiveStageController::fallbackFrame(Size size, const std::optional<Rect>& visible) {
    if (!visible) return Rect::make(0, 0, size.width, size.height);
    const double w = std::min(size.width, kFallbackShare * visible->width());
    const double h = std::min(size.height, kFallbackShare * visible->height());
    const Point mid = visible->center();
    return Rect::make(mid.x - w / 2, mid.y - h / 2, w, h);
}

}  // namespace orvo
