#pragma once
// The stand-in (substitute) display, made when no physical display is online so that
// the desktop still has a screen to show. Main executor.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/virtual_monitors.h"
#include "runtime/task.h"

namespace orvo {

class StandInDisplay {
public:
    virtual ~StandInDisplay() = default;

    // With no online display but the program's own virtual ones, or when `always` is
    // set: makes the stand-in unless it exists (1512 x 982 points, as the main display
    // unless `always`); failures are logged and leave no display. Otherwise: remove().
    virtual asio::awaitable<void> update(bool always) = 0;
    // Drops the stand-in when it exists ("Removed the stand-in display").
    virtual void remove() = 0;
};

struct StandInTimings {
    // How often, and how many times, a new stand-in is looked for in the display list.
    SteadyDuration listedPoll = std::chrono::milliseconds(50);
    int listedPolls = 40;
};

// The stand-in as a monitor of the program's own ("ORW-0002").
class MonitorStandInDisplay : public StandInDisplay {
public:
    static constexpr std::uint32_t width = 1512;
    static constexpr std::uint32_t height = 982;

    explicit MonitorStandInDisplay(std::shared_ptr<platform::VirtualMonitors> monitors, StandInTimings timings = {});

    // A display list that cannot be read leaves the stand-in as it is, unless `always`.
    asio::awaitable<void> update(bool always) override;
    void remove() override;

    std::optional<std::uint32_t> displayID() const { return display_; }

    // No online display has another maker than the program (also when none is online).
    static bool isNeeded(const std::vector<platform::Monitor>& online);

private:
    asio::awaitable<void> create(bool asMain);

    std::shared_ptr<platform::VirtualMonitors> monitors_;
    StandInTimings timings_;
    std::optional<std::uint32_t> display_;
};

}  // namespace orvo
