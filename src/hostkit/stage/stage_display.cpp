/*
 * Keeps one virtual monitor at the requested size and clear of the other displays. ensure()
 * records the physical modes, finds a spot with place(), configures the monitor, waits for the
 * display list to show the new size, then restores altered modes and checks the spot again.
 * remove() follows the same sequence of record, change and restore. Both share display_ and size_,
 * which are set together once the monitor exists and cleared together. Modes must be recorded
 * before any change, since restore() has nothing else to compare with.
 */
#include "hostkit/stage/stage_display.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include <asio/error.hpp>
#include <fmt/format.h>

#include "common/log/log.h"
#include "hostkit/stage/stage_failure.h"
#include "hostkit/stage/stage_wallpaper.h"
#include "hostkit/stage/virtual_displays.h"
#include "platform/virtual_display_identity.h"

namespace orvo {

namespace {

const std::string& stageName() {
    static const std::string name = VirtualDisplayIdentity::monitorName(VirtualDisplayIdentity::stageProduct);
    return name;
}

// A side that no display mode can have: infinite, not a number, or beyond 32 bits.
bool unusableSide(double side) { return !(side <= double(std::numeric_limits<std::uint32_t>::max())); }

// Only tooLarge becomes modeRejected, which blames the size; any other kind becomes
// cannotMakeDisplay.
StageFailure asStageFailure(const platform::VirtualMonitorFailure& failure, Size size) {
    const auto detail = fmt::format("{}x{}: {}", size.width, size.height, failure.what());
    return failure.kind() == platform::VirtualMonitorFailure::Case::tooLarge ? StageFailure::modeRejected(detail)
                                                                             : StageFailure::cannotMakeDisplay(detail);
}

}  // namespace

StageDisplay::StageDisplay(std::shared_ptr<platform::VirtualMonitors> monitors, StageDisplayTimings timings)
    : monitors_(std::move(monitors)), timings_(timings) {}

Size StageDisplay::rounded(Size size) {
    // Rounds down to even, then raises to the minimum: 1181.5 gives 1180, 300 gives 320. With v as
    // the first argument of max, a NaN stays NaN and is rejected later by ensure() instead of
    // turning into 320.
    auto side = [](double v) { return std::max(2 * std::floor(v / 2), 320.0); };
    return Size{side(size.width), side(size.height)};
}

// With one other display of 1920x1080 at the origin, a 1180x820 stage first tries (1920, 1080) and
// would end at (3100, 1900). If the limit is 3000 wide that fails, and (0, 1080) is taken, ending
// at (1180, 1900). Without a limit the first corner is always taken.
std::optional<Point> StageDisplay::place(const std::vector<platform::Monitor>& others, Size size,
                                         std::optional<platform::ScreenLimit> limit) {
    auto fits = [&](Point p) {
        return !limit || (p.x + size.width <= double(limit->width) && p.y + size.height <= double(limit->height));
    };
    if (others.empty()) return fits(Point{}) ? std::optional(Point{}) : std::nullopt;
    // Starts from a real display, not from zero, so a union that lies wholly away from the origin
    // keeps its true edges.
    double minX = others[0].x, minY = others[0].y, maxX = minX, maxY = minY;
    for (const auto& m : others) {
        minX = std::min(minX, double(m.x));
        minY = std::min(minY, double(m.y));
        maxX = std::max(maxX, double(m.x) + m.width);
        maxY = std::max(maxY, double(m.y) + m.height);
    }
    // Each lies past the union's right or bottom edge, so it overlaps no display.
    for (Point p : {Point{maxX, maxY}, Point{minX, maxY}, Point{maxX, minY}})
        if (fits(p)) return p;
    return std::nullopt;
}

std::optional<std::vector<platform::Monitor>> StageDisplay::others() const {
    auto list = VirtualDisplays::online(*monitors_);
    // An empty display_ equals no id, so before the first ensure() only isStage() filters. An
    // unreadable list stays nullopt, because an empty one would tell place() that the origin is
    // free.
    if (list) std::erase_if(*list, [&](const auto& m) { return VirtualDisplays::isStage(m) || m.id == display_; });
    return list;
}

StageDisplay::Modes StageDisplay::physicalModes(platform::VirtualMonitors& monitors) {
    Modes modes;
    for (const auto& display : monitors.physicalDisplays()) modes[display.id] = display.mode;
    return modes;
}

void StageDisplay::restore(platform::VirtualMonitors& monitors, const Modes& modes) {
    if (modes.empty()) return;
    Modes changed;
    for (const auto& display : monitors.physicalDisplays()) {
        auto it = modes.find(display.id);
        // A display that appeared after the recording has no mode to go back to and is left alone.
        if (it == modes.end()) continue;
        if (display.mode.width != it->second.width || display.mode.pixelWidth != it->second.pixelWidth)
            changed.insert(*it);
    }
    if (changed.empty()) return;
    auto result = monitors.setModes(changed);
    if (!result) return;
    Logger::host().notice("Restored the mode of {} physical display(s): {}", changed.size(), *result);
}

std::optional<platform::Monitor> StageDisplay::current() const {
    if (!display_) return std::nullopt;
    auto list = VirtualDisplays::online(*monitors_);
    if (!list) return std::nullopt;
    for (auto& m : *list)
        if (m.id == *display_) return m;
    return std::nullopt;
}

asio::awaitable<std::uint32_t> StageDisplay::ensure(Size size) {
    const Size target = rounded(size);
    // Compares rounded sizes, so 1180 and 1181 points count as the same stage and cause no
    // reconfiguration.
    if (display_ && size_ == target) co_return *display_;
    // Before anything changes.
    const Modes modes = physicalModes(*monitors_);
    // Must come before the casts below: converting a double outside the 32-bit range is undefined.
    if (unusableSide(target.width) || unusableSide(target.height))
        throw StageFailure::modeRejected(fmt::format("{}x{}", target.width, target.height));

    platform::MonitorRect rect{0, 0, static_cast<std::uint32_t>(target.width),
                               static_cast<std::uint32_t>(target.height)};
    // When the displays cannot be listed, the stage keeps its present position if that can be
    // read, else it goes to the origin.
    if (auto list = others()) {
        // Placed where it belongs before it is shown, so that it never covers another display.
        auto limit = monitors_->screenLimit();
        auto where = place(*list, target, limit);
        if (!where)
            throw StageFailure::cannotMakeDisplay(
                fmt::format("{}x{}: no place beside the other displays within the screen's {}x{}", target.width,
                            target.height, limit ? limit->width : 0, limit ? limit->height : 0));
        rect.x = static_cast<std::int32_t>(where->x);
        rect.y = static_cast<std::int32_t>(where->y);
    } else if (auto now = current()) {
        rect.x = now->x;
        rect.y = now->y;
    }
    std::uint32_t number;
    try {
        number = monitors_->place(stageName(), rect);
    } catch (const platform::VirtualMonitorFailure& failure) {
        throw asStageFailure(failure, target);
    }
    // Stored before the wait, so that a cancelled ensure() still leaves remove() a display to take
    // down.
    display_ = number;
    size_ = target;

    co_await waitForBounds(number, target);
    // Runs after the wait because it compares against the modes of that moment. Restored modes can
    // alter the extent of the other displays, so the place is worked out again afterwards.
    restore(*monitors_, modes);
    placeAwayFromPhysicalDisplays();
    StageWallpaper::apply(*monitors_, number);
    Logger::host().info("Stage display {} is {}×{} pt", number, rect.width, rect.height);
    co_return number;
}

asio::awaitable<void> StageDisplay::waitForBounds(std::uint32_t display, Size size) {
    // Looks before it sleeps, so a size already in the list costs no delay. The default timings
    // give up after 40 waits of 50 ms, about 2 seconds, which is logged and not treated as a
    // failure.
    for (int i = 0; i < timings_.boundsPolls; ++i) {
        if (auto list = VirtualDisplays::online(*monitors_)) {
            for (auto& m : *list)
                if (m.id == display && m.width == size.width && m.height == size.height) co_return;
        }
        if (!co_await sleepFor(timings_.boundsPoll)) throw std::system_error(asio::error::operation_aborted);
    }
    Logger::host().notice("Stage display size not confirmed; continuing");
}

asio::awaitable<void> StageDisplay::remove() {
    if (!display_) co_return;
    const Modes modes = physicalModes(*monitors_);
    monitors_->remove(stageName());
    // Cleared before the wait below, so that calls made meanwhile see no stage.
    display_.reset();
    size_ = Size{};
    // The result is ignored on purpose: even a wait cut short must be followed by the restore.
    co_await sleepFor(timings_.removalSettle);
    restore(*monitors_, modes);
}

void StageDisplay::placeAwayFromPhysicalDisplays() {
    if (!display_) return;
    auto self = current();
    auto list = others();
    if (!self || !list || list->empty()) return;
    // Uses the size the display list reports, which may differ from size_ when the wait ran out.
    auto where = place(*list, Size{double(self->width), double(self->height)}, monitors_->screenLimit());
    if (!where) return;
    const platform::MonitorRect target{static_cast<std::int32_t>(where->x), static_cast<std::int32_t>(where->y),
                                       self->width, self->height};
    // Already in place: skips a needless display reconfiguration.
    if (self->x == target.x && self->y == target.y) return;
    try {
        monitors_->place(stageName(), target);
    } catch (const platform::VirtualMonitorFailure&) {
        // Left where it is; the next configuration change tries again.
    }
}

}  // namespace orvo
