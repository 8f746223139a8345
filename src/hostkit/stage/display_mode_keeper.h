#pragma once
// Keeps the modes of physical displays: remembers them, and restores them on
// displays that come back. Main executor.
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/virtual_monitors.h"
#include "runtime/executor.h"
#include "runtime/task.h"

namespace orvo {

class DisplayModeKeeper {
public:
    virtual ~DisplayModeKeeper() = default;

    // At server start and after every screen-configuration change.
    virtual void displaysChanged() = 0;
};

// The monotonic clock and its sleeps, which tests steer.
class MonotonicClock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~MonotonicClock() = default;
    virtual time_point now() { return std::chrono::steady_clock::now(); }
    // As sleepFor(): false when the calling task is cancelled.
    virtual asio::awaitable<bool> sleep(SteadyDuration d) { return sleepFor(d); }
};

struct DisplayModeKeeperTimings {
    // After a display comes back, the waits before each restore of its mode.
    std::vector<SteadyDuration> restoreDelays{std::chrono::milliseconds(500), std::chrono::seconds(2),
                                              std::chrono::seconds(5)};
    // How long after a return the modes the system gives are not learned.
    SteadyDuration settleWindow = std::chrono::seconds(6);
};

// Recognises physical displays across unplugging by their key (maker, model and serial,
// else the connector), not by their display numbers.
class PhysicalDisplayModeKeeper : public DisplayModeKeeper,
                                  public std::enable_shared_from_this<PhysicalDisplayModeKeeper> {
public:
    PhysicalDisplayModeKeeper(Executor main, std::shared_ptr<platform::VirtualMonitors> monitors,
                              DisplayModeKeeperTimings timings = {},
                              std::shared_ptr<MonotonicClock> clock = std::make_shared<MonotonicClock>());
    ~PhysicalDisplayModeKeeper() override;

    void displaysChanged() override;

    // A mode of the display with the same point and pixel sizes, the same refresh rate
    // preferred; nothing when it offers none.
    static std::optional<platform::DisplayMode> matching(const platform::DisplayMode& remembered,
                                                         const std::vector<platform::DisplayMode>& offered);

private:
    void settle();
    void restoreReturning();
    // Key -> display number; a later display of the same key wins.
    std::map<std::string, std::uint32_t> physicalDisplays() const;

    Executor main_;
    std::shared_ptr<platform::VirtualMonitors> monitors_;
    DisplayModeKeeperTimings timings_;
    std::shared_ptr<MonotonicClock> clock_;

    std::map<std::string, platform::DisplayMode> chosen_;
    std::set<std::string> online_;
    std::set<std::string> returning_;
    MonotonicClock::time_point settleUntil_ = MonotonicClock::time_point::min();
    Task<void> settling_;
};

}  // namespace orvo
