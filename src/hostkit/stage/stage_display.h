#pragma once
// The stage display: a monitor of the program's own ("ORW-0001") whose size follows the
// tablet's view, placed clear of every other display (at their far corner where the
// screen can hold it there, else below or right of them), with a plain dark backdrop. The stage controller owns one.
// Every step that adds, resizes or removes it records the physical displays' modes
// first and puts back those that changed. Main executor.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "media/geometry.h"
#include "platform/virtual_monitors.h"
#include "runtime/task.h"

namespace orvo {

struct StageDisplayTimings {
    // How often, and how many times, a new size is looked for in the display list.
    SteadyDuration boundsPoll = std::chrono::milliseconds(50);
    int boundsPolls = 40;
    // Between removing the stage and putting the physical modes back.
    SteadyDuration removalSettle = std::chrono::milliseconds(500);
};

class StageDisplay {
public:
    // Display number -> its mode.
    using Modes = std::map<std::uint32_t, platform::DisplayMode>;

    explicit StageDisplay(std::shared_ptr<platform::VirtualMonitors> monitors, StageDisplayTimings timings = {});

    // Makes the stage on first use, resizes it when the rounded size changed, and
    // returns its display number; at once when the rounded size is the current one.
    // Throws StageFailure (cannotMakeDisplay, modeRejected) or, when the calling task
    // is cancelled while it waits for the new size, the cancellation error.
    asio::awaitable<std::uint32_t> ensure(Size size);
    // Removes the stage; nothing without one.
    asio::awaitable<void> remove();
    // Moves the stage clear of the other displays (see place); it stays where it is when
    // no place fits.
    void placeAwayFromPhysicalDisplays();

    std::optional<std::uint32_t> displayID() const { return display_; }
    // In points; zero without a display.
    Size size() const { return size_; }

    // Even sides of at least 320 points.
    static Size rounded(Size size);
    // Where a stage of this size goes beside `others` so that it overlaps none of them:
    // the bottom-right corner of their union, else its bottom-left (below them), else
    // its top-right (right of them), the first one where the stage ends within `limit`;
    // the origin when there is no other. Nothing when no place fits.
    static std::optional<Point> place(const std::vector<platform::Monitor>& others, Size size,
                                      std::optional<platform::ScreenLimit> limit);
    // The modes of the physical displays.
    static Modes physicalModes(platform::VirtualMonitors& monitors);
    // Puts back each recorded mode whose width or pixel width differs from the
    // display's current one, in one configuration.
    static void restore(platform::VirtualMonitors& monitors, const Modes& modes);

private:
    asio::awaitable<void> waitForBounds(std::uint32_t display, Size size);
    std::optional<platform::Monitor> current() const;
    // The monitors other than the stage; nothing when they cannot be listed.
    std::optional<std::vector<platform::Monitor>> others() const;

    std::shared_ptr<platform::VirtualMonitors> monitors_;
    StageDisplayTimings timings_;
    std::optional<std::uint32_t> display_;
    Size size_;
};

}  // namespace orvo
