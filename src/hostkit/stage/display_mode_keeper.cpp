/*
 * Remembers the last mode of each physical display by its key and puts it back when a display with
 * a known key reappears. displaysChanged() compares the keys online now with those of its previous
 * call; a returned key opens a settle window and starts the task in settle(), which calls
 * restoreReturning() after each delay. Modes are learned only outside that window, so what the
 * system picks on reconnection does not replace the remembered mode. An unplugged display keeps
 * its entry in chosen_.
 */
#include "hostkit/stage/display_mode_keeper.h"

#include "hostkit/stage/stage_display.h"

namespace orvo {

PhysicalDisplayModeKeeper::PhysicalDisplayModeKeeper(Executor main,
                                                     std::shared_ptr<platform::VirtualMonitors> monitors,
                                                     DisplayModeKeeperTimings timings,
                                                     std::shared_ptr<MonotonicClock> clock)
    : main_(std::move(main)), monitors_(std::move(monitors)), timings_(std::move(timings)), clock_(std::move(clock)) {}

PhysicalDisplayModeKeeper::~PhysicalDisplayModeKeeper() {
    if (settling_.valid()) settling_.cancel();
}

std::map<std::string, std::uint32_t> PhysicalDisplayModeKeeper::physicalDisplays() const {
    std::map<std::string, std::uint32_t> displays;
    for (const auto& d : monitors_->physicalDisplays()) displays[d.key] = d.id;
    return displays;
}

void PhysicalDisplayModeKeeper::displaysChanged() {
    const auto displays = monitors_->physicalDisplays();
    std::set<std::string> keys;
    for (const auto& d : displays) keys.insert(d.key);

    std::set<std::string> appeared;
    for (const auto& key : keys)
        if (!online_.contains(key) && chosen_.contains(key)) appeared.insert(key);
    online_ = keys;

    if (!appeared.empty()) {
        returning_.insert(appeared.begin(), appeared.end());
        // Another return inside the window extends it and restarts the waits; returning_ keeps the
        // earlier keys, so those displays are tried again too.
        settleUntil_ = clock_->now() + timings_.settleWindow;
        settle();
    }
    if (clock_->now() >= settleUntil_) {
        returning_.clear();
        // The list's modes were read with it; a later display of a key wins.
        for (const auto& d : displays) chosen_[d.key] = d.mode;
    }
}

void PhysicalDisplayModeKeeper::settle() {
    if (settling_.valid()) settling_.cancel();
    // The task holds the keeper weakly, so a pending wait does not keep it alive. The waits add
    // up: by default the restores come about 0.5, 2.5 and 7.5 seconds after the return.
    auto body = [weak = weak_from_this(), clock = clock_, delays = timings_.restoreDelays]() -> asio::awaitable<void> {
        for (const auto& delay : delays) {
            co_await clock->sleep(delay);
            if (co_await cancelled()) co_return;
            auto self = weak.lock();
            if (!self) co_return;
            self->restoreReturning();
        }
    };
    settling_ = Task<void>::spawn(main_, std::move(body));
}

void PhysicalDisplayModeKeeper::restoreReturning() {
    StageDisplay::Modes targets;
    for (const auto& [key, number] : physicalDisplays()) {
        if (!returning_.contains(key)) continue;
        auto remembered = chosen_.find(key);
        if (remembered == chosen_.end()) continue;
        if (auto mode = matching(remembered->second, monitors_->modes(number))) targets[number] = *mode;
    }
    StageDisplay::restore(*monitors_, targets);
}

std::optional<platform::DisplayMode> PhysicalDisplayModeKeeper::matching(
    const platform::DisplayMode& remembered, const std::vector<platform::DisplayMode>& offered) {
    std::optional<platform::DisplayMode> first;
    for (const auto& mode : offered) {
        if (mode.width != remembered.width || mode.height != remembered.height ||
            mode.pixelWidth != remembered.pixelWidth || mode.pixelHeight != remembered.pixelHeight)
            continue;
        if (mode.refreshRate == remembered.refreshRate) return mode;
        // The first size match is the fallback: with 60 Hz remembered and 50 and 30 Hz offered, in
        // that order, 50 Hz is returned.
        if (!first) first = mode;
    }
    return first;
}

}  // namespace orvo
