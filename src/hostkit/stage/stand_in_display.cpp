#include "hostkit/stage/stand_in_display.h"

#include <algorithm>

#include "common/log/log.h"
#include "hostkit/stage/stage_display.h"
#include "hostkit/stage/virtual_displays.h"
#include "platform/virtual_display_identity.h"

namespace orvo {

namespace {

// Placing and removing both go by this name, so it is built once and stays the same.
const std::string& standInName() {
    static const std::string name = VirtualDisplayIdentity::monitorName(VirtualDisplayIdentity::standInProduct);
    return name;
}

}  // namespace

MonitorStandInDisplay::MonitorStandInDisplay(std::shared_ptr<platform::VirtualMonitors> monitors,
                                             StandInTimings timings)
    : monitors_(std::move(monitors)), timings_(timings) {}

// An empty list also gives true, as none_of holds for no elements.
bool MonitorStandInDisplay::isNeeded(const std::vector<platform::Monitor>& online) {
    return std::none_of(online.begin(), online.end(), [](const auto& m) { return !VirtualDisplays::isOurs(m); });
}

asio::awaitable<void> MonitorStandInDisplay::update(bool always) {
    if (always) {
        co_await create(false);
        co_return;
    }
    // Without a list nothing is known of the displays: making a main display then
    // could cover a physical one.
    auto online = VirtualDisplays::online(*monitors_);
    if (!online) co_return;
    if (isNeeded(*online)) co_await create(true);
    else remove();
}

asio::awaitable<void> MonitorStandInDisplay::create(bool asMain) {
    // display_ is set before the first sleep below, so an update arriving during the polling does
    // not place a second monitor.
    if (display_) co_return;
    // Read before the monitor is placed, so that the modes restored at the end are those from
    // before the change.
    const auto modes = StageDisplay::physicalModes(*monitors_);

    // As the main display it takes the origin; beside physical ones it goes to their
    // right, clear of them (the stage then moves past it).
    platform::MonitorRect rect{0, 0, width, height};
    if (!asMain) {
        if (auto online = VirtualDisplays::online(*monitors_)) {
            // Takes the furthest right edge: monitors at x 0, width 1920, and x 1920, width 1280,
            // give 3200. Starting from 0, it never goes left of the origin.
            for (const auto& m : *online)
                if (!VirtualDisplays::isOurs(m)) rect.x = std::max<std::int32_t>(rect.x, m.x + std::int32_t(m.width));
        }
    }
    std::uint32_t number;
    try {
        number = monitors_->place(standInName(), rect);
    } catch (const platform::VirtualMonitorFailure& failure) {
        if (failure.kind() == platform::VirtualMonitorFailure::Case::tooLarge)
            Logger::host().error("The stand-in display rejected its mode");
        else
            Logger::host().error("Could not create the stand-in display");
        co_return;
    }
    display_ = number;

    // With the default timings this waits about two seconds at most. Running out is no failure:
    // the modes are restored and the display is kept.
    for (int i = 0; i < timings_.listedPolls; ++i) {
        auto online = VirtualDisplays::online(*monitors_);
        if (online && std::any_of(online->begin(), online->end(), [&](const auto& m) { return m.id == number; }))
            break;
        co_await sleepFor(timings_.listedPoll);
    }
    StageDisplay::restore(*monitors_, modes);
    Logger::host().info("Stand-in display {} for a Mac without a display", number);
}

void MonitorStandInDisplay::remove() {
    if (!display_) return;
    monitors_->remove(standInName());
    display_.reset();
    Logger::host().info("Removed the stand-in display");
}

}  // namespace orvo
