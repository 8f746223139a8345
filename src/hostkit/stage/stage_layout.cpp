// Sizing the stage for the tablet's view and choosing what of it to stream.
#include <algorithm>
#include <set>
#include <cmath>

#include <fmt/format.h>
#include <unistd.h>

#include "common/log/trace.h"
#include "hostkit/stage/live_stage_controller.h"
#include "hostkit/stage/stage_failure.h"
#include "runtime/task.h"

namespace orvo {

namespace {

constexpr double kAssumedBand = 30;  // the menu bar band until the stage's own is measured
constexpr double kBottomStrip = 6;   // below the window area, never streamed
constexpr double kZoomCap = 4000;    // the zoomed viewport's longer side at most
constexpr std::int64_t kSmallestPixelSide = 16;
// What a tablet may ask for.
constexpr double kLargestViewportSide = 8192;
constexpr double kLargestViewportScale = 8;
// The pixel size assumes a stage with 2 pixels per point.
constexpr double kAssumedBacking = 2;
// Pixel sides beyond this cannot be held in 64 bits with room to spare.
constexpr double kLargestPixelSide = 4.0e18;

bool usableSide(double side) { return side >= 1 && side <= kLargestViewportSide; }

// Even and at least 16; `backing` (0: unknown) caps it at the stage's real pixels where the stage has
// fewer than the formula assumes, so a stage is never upsampled.
std::int64_t pixelSide(double points, double scale, double backing) {
    double side = points * scale;
    if (backing > 0 && backing < kAssumedBacking) side = std::min(side, points * backing);
    if (!(std::abs(side) <= kLargestPixelSide))
        throw StageFailure::modeRejected(fmt::format("a pixel side of {} points at scale {}", points, scale));
    const auto half = static_cast<std::int64_t>(std::trunc(side / 2));
    return std::max(kSmallestPixelSide, 2 * half);
}

}  // namespace

asio::awaitable<std::uint32_t> LiveStageController::ensureStage(Size size) {
    auto self = shared_from_this();
    const auto bounds = stageBounds();
    // The windows as they are before the monitors change; ours and those on the stage
    // (fitted anew) aside. A window still watched from an earlier change keeps the frame
    // it had before that one.
    std::vector<platform::WindowDescription> before;
    if (parts_.windows->allowed() && bounds)
        for (auto& d : parts_.windows->system().windows())
            if (d.pid != ::getpid() && !isPlaced(AXWindow(parts_.windows, d.id, d.pid))) before.push_back(std::move(d));
    const std::uint32_t id = co_await display_.ensure(size);
    if (!before.empty() && stageBounds() != bounds) {
        for (auto& d : before) beforeMonitorChange_.try_emplace(d.id, d);
        const int generation = ++monitorChanges_;
        auto body = [self, generation]() -> asio::awaitable<void> { co_await self->keepWindowsInPlace(generation); };
        Task<void>::spawn(parts_.main, std::move(body));
    }
    co_return id;
}

asio::awaitable<void> LiveStageController::keepWindowsInPlace(int generation) {
    // Some window managers move windows when the monitors change (icewm puts them at the
    // corner of their monitor): each that moved is put back once.
    std::set<platform::WindowId> putBack;
    for (int look = 0; look < timings_.monitorChangeLooks && generation == monitorChanges_; ++look) {
        co_await parts_.clock->sleep(timings_.monitorChangeLook);  // cancelled: looked at all the same
        for (const auto& [id, was] : beforeMonitorChange_) {
            if (putBack.contains(id) || isPlaced(AXWindow(parts_.windows, id, was.pid))) continue;
            auto now = parts_.windows->system().describe(id);
            if (!now || now->pid != was.pid || now->frame == was.frame) continue;
            if (now->maximized != was.maximized || now->fullscreen != was.fullscreen) continue;
            putBack.insert(id);
            parts_.windows->system().moveResize(id, was.frame);
            ORVO_TRACE("put {} back after the monitors changed", now->title);
        }
    }
    // The last change's watch ends with it; a later change watches on.
    if (generation == monitorChanges_) beforeMonitorChange_.clear();
}

std::optional<Rect> LiveStageController::frameBeforeMonitorChange(const AXWindow& window) const {
    auto it = beforeMonitorChange_.find(window.number());
    if (it == beforeMonitorChange_.end() || it->second.pid != window.pid()) return std::nullopt;
    return parts_.windows->toGlobal(it->second.frame);
}

asio::awaitable<StreamGeometry> LiveStageController::layout(Viewport viewport, Quality quality, bool desktop) {
    auto self = shared_from_this();
    const double vw = std::floor(viewport.width), vh = std::floor(viewport.height);
    if (!usableSide(vw) || !usableSide(vh) || !(viewport.scale > 0 && viewport.scale <= kLargestViewportScale))
        throw StageFailure::modeRejected(
            fmt::format("viewport {}x{} at scale {}", viewport.width, viewport.height, viewport.scale));

    if (desktop) {
        const std::uint32_t id = co_await ensureStage(Size{vw, vh});
        const Size size = display_.size();
        windowArea = Rect{};
        zoom = 1;
        co_return geometry(id, Rect::make(0, 0, size.width, size.height), viewport, quality);
    }

    const bool menuBar = quality.showsMenuBar;
    auto resize = [&](double band) -> asio::awaitable<std::uint32_t> {
        zoom = zoomFor(vw, vh, band, menuBar);
        const double height = std::ceil(vh * zoom) + kBottomStrip + (menuBar ? 0 : band);
        co_return co_await ensureStage(Size{std::ceil(vw * zoom), height});
    };
    double band = kAssumedBand;
    std::uint32_t id = co_await resize(band);
    const double measured = measuredBand();
    if (measured != kAssumedBand) {
        band = measured;
        id = co_await resize(band);
    }

    const Size size = display_.size();
    const Point origin = stageBounds().value_or(Rect{}).origin;
    const double top = menuBar ? 0 : band;
    windowArea = Rect::make(origin.x, origin.y + band, size.width, size.height - kBottomStrip - band);
    co_return geometry(id, Rect::make(0, top, size.width, size.height - kBottomStrip - top), viewport, quality);
}

double LiveStageController::zoomFor(double vw, double vh, double band, bool showsMenuBar) const {
    const auto& minimum = windowMinimum();
    if (!minimum) return 1;
    const double usable = showsMenuBar ? vh - band : vh;
    const double needed = std::max({1.0, minimum->width / vw, minimum->height / std::max(usable, 1.0)});
    return std::min(kZoomCap / std::max(vw, vh), needed);
}

double LiveStageController::measuredBand() const {
    const auto id = display_.displayID();
    if (!id) return 0;
    const auto screen = directory_.screen(*id);
    if (!screen) return 0;
    const Rect visible = directory_.visibleFrame(*screen, parts_.windows->system().struts());
    return std::max(0.0, visible.minY() - screen->bounds.minY());
}

StreamGeometry LiveStageController::geometry(std::uint32_t displayID, Rect sourceRect, const Viewport& viewport,
                                             const Quality& quality) {
    evictStrangers(displayID);
    const auto screen = directory_.screen(displayID);
    const Point origin = screen ? screen->bounds.origin : Point{};
    const double scale = quality.resolutionScale * viewport.scale / zoom;
    const double backing = screen ? screen->backingScale : 0;
    StreamGeometry g;
    g.displayID = displayID;
    g.sourceRect = sourceRect;
    g.globalRect = Rect::make(sourceRect.minX() + origin.x, sourceRect.minY() + origin.y, sourceRect.width(),
                              sourceRect.height());
    g.pixelWidth = pixelSide(sourceRect.width(), scale, backing);
    g.pixelHeight = pixelSide(sourceRect.height(), scale, backing);
    return g;
}

}  // namespace orvo
