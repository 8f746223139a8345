// The display mode keeper with a clock the test moves: what it learns, and when it
// puts modes back on displays that return.
#include "hostkit/stage/display_mode_keeper.h"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "common/log/log_capture.h"
#include "platform/memory/memory_virtual_monitors.h"
#include "runtime/latch.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using platform::DisplayMode;
using platform::PhysicalDisplay;

// Time passes only when the test says so; sleepers wake when their time has come.
class ManualClock : public MonotonicClock {
public:
    time_point now() override { return now_; }
    asio::awaitable<bool> sleep(SteadyDuration d) override {
        auto latch = std::make_shared<Latch>();
        sleepers_.emplace_back(now_ + d, latch);
        co_await latch->wait();
        co_return true;
    }
    void advance(SteadyDuration d) {
        now_ += d;
        wakeUntil(now_);
    }
    // Every sleeper wakes, whenever its time.
    void wakeAll() { wakeUntil(time_point::max()); }

private:
    void wakeUntil(time_point t) {
        for (auto it = sleepers_.begin(); it != sleepers_.end();) {
            if (it->first <= t) {
                it->second->open();
                it = sleepers_.erase(it);
            } else {
                ++it;
            }
        }
    }

    time_point now_ = time_point(std::chrono::hours(1000));
    std::vector<std::pair<time_point, std::shared_ptr<Latch>>> sleepers_;
};

const DisplayMode kChosen{11, 1920, 1080, 1920, 1080, 60};
const DisplayMode kChosenAt50{13, 1920, 1080, 1920, 1080, 50};
const DisplayMode kDefault{12, 2560, 1440, 2560, 1440, 60};

struct KeeperRig {
    asio::io_context io;
    // poll() must not find the context out of work and stop it.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<platform::MemoryVirtualMonitors> monitors = std::make_shared<platform::MemoryVirtualMonitors>();
    std::shared_ptr<PhysicalDisplayModeKeeper> keeper =
        std::make_shared<PhysicalDisplayModeKeeper>(io.get_executor(), monitors, DisplayModeKeeperTimings{}, clock);

    const std::map<std::uint32_t, std::vector<DisplayMode>> offered{{1, {kDefault, kChosenAt50, kChosen}},
                                                                    {2, {kDefault, kChosen}}};

    void plug(std::vector<PhysicalDisplay> displays) {
        monitors->setPhysicalDisplays(std::move(displays), offered);
        keeper->displaysChanged();
        io.poll();
    }
    // Moves the clock in steps, letting the restore task run at each.
    void wait(SteadyDuration d) {
        for (auto step = 10ms; d > SteadyDuration::zero(); d -= step) {
            clock->advance(std::min<SteadyDuration>(step, d));
            io.poll();
        }
    }
    ~KeeperRig() {
        // Sleepers of cancelled restore tasks finish, so that nothing holds them.
        keeper.reset();
        clock->wakeAll();
        io.poll();
    }

    std::size_t restores() const { return monitors->configurations().size(); }
    // The system hands the display another mode again, so that the next restore has work.
    void disturb(std::uint32_t id) { monitors->changeMode(id, kDefault); }
};

TEST(DisplayModeKeeper, NothingIsRestoredAtStart) {
    KeeperRig rig;
    rig.plug({{1, "A", kChosen}});
    rig.wait(10s);
    EXPECT_EQ(rig.restores(), 0u);
}

TEST(DisplayModeKeeper, AReturningDisplayGetsItsModeBackThreeTimes) {
    KeeperRig rig;
    rig.plug({{1, "A", kChosen}});
    rig.plug({});
    LogCapture log;
    // Back under another number, with the system's default mode.
    rig.plug({{2, "A", kDefault}});
    const struct {
        SteadyDuration until;
        std::size_t restores;
    } timeline[] = {{490ms, 0}, {10ms, 1}, {1990ms, 1}, {10ms, 2}, {4990ms, 2}, {10ms, 3}, {10s, 3}};
    for (auto& step : timeline) {
        rig.disturb(2);
        rig.wait(step.until);
        EXPECT_EQ(rig.restores(), step.restores);
    }
    for (const auto& configuration : rig.monitors->configurations())
        EXPECT_EQ(configuration, (std::map<std::uint32_t, DisplayMode>{{2, kChosen}}));
    EXPECT_TRUE(log.contains({LogLevel::notice, "host", "Restored the mode of 1 physical display(s): 0"})) << log;
}

TEST(DisplayModeKeeper, TheSameRefreshRateIsPreferred) {
    const struct {
        const char* what;
        std::vector<DisplayMode> offered;
        std::optional<DisplayMode> chosen;
    } cases[] = {
        {"exact", {kDefault, kChosenAt50, kChosen}, kChosen},
        {"only another refresh rate", {kDefault, kChosenAt50}, kChosenAt50},
        {"no mode of that size", {kDefault}, std::nullopt},
        {"another pixel size", {{14, 1920, 1080, 3840, 2160, 60}}, std::nullopt},
        {"nothing offered", {}, std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(PhysicalDisplayModeKeeper::matching(kChosen, c.offered), c.chosen);
    }
}

TEST(DisplayModeKeeper, ASecondReturnRestartsTheScheduleAndExtendsTheWindow) {
    KeeperRig rig;
    rig.plug({{1, "A", kChosen}, {2, "B", kChosen}});
    rig.plug({});
    rig.plug({{1, "A", kDefault}});
    rig.wait(3s);
    EXPECT_EQ(rig.restores(), 1u);  // at 0.5 s; at 2.5 s it had its mode already
    rig.plug({{1, "A", kChosen}, {2, "B", kDefault}});
    rig.wait(490ms);
    EXPECT_EQ(rig.restores(), 1u);
    rig.wait(10ms);
    ASSERT_EQ(rig.restores(), 2u);
    EXPECT_EQ(rig.monitors->configurations().back(), (std::map<std::uint32_t, DisplayMode>{{2, kChosen}}));

    // 4 s after the second return (7 s after the first) the window still holds: the
    // change learns nothing, and the last restore, 7.5 s after the second return,
    // puts the remembered mode back.
    rig.wait(3500ms);
    rig.disturb(2);
    rig.keeper->displaysChanged();
    rig.wait(3490ms);
    EXPECT_EQ(rig.restores(), 2u);
    rig.wait(10ms);
    ASSERT_EQ(rig.restores(), 3u);
    EXPECT_EQ(rig.monitors->configurations().back(), (std::map<std::uint32_t, DisplayMode>{{2, kChosen}}));
}

TEST(DisplayModeKeeper, AChangeInsideTheWindowLearnsNothing) {
    KeeperRig rig;
    rig.plug({{1, "A", kChosen}});
    rig.plug({});
    rig.plug({{1, "A", kDefault}});
    rig.wait(3s);
    // The stage is resized, say, and the display has its default mode again.
    rig.disturb(1);
    rig.keeper->displaysChanged();
    rig.wait(5s);
    ASSERT_EQ(rig.restores(), 2u);  // at 0.5 and 7.5 s
    EXPECT_EQ(rig.monitors->configurations().back(), (std::map<std::uint32_t, DisplayMode>{{1, kChosen}}));

    // After the window the first change ends the return and learns the modes as they are.
    rig.disturb(1);
    rig.keeper->displaysChanged();
    rig.plug({});
    rig.plug({{1, "A", kChosen}});
    rig.wait(1s);
    ASSERT_EQ(rig.restores(), 3u);
    EXPECT_EQ(rig.monitors->configurations().back(), (std::map<std::uint32_t, DisplayMode>{{1, kDefault}}));
}

TEST(DisplayModeKeeper, ADisplayWithTheRememberedModeIsNotConfiguredAgain) {
    KeeperRig rig;
    rig.plug({{1, "A", kChosen}});
    rig.plug({});
    rig.plug({{1, "A", kChosen}});
    rig.wait(10s);
    EXPECT_EQ(rig.restores(), 0u);
}

TEST(DisplayModeKeeper, ANewDisplayIsOnlyLearned) {
    KeeperRig rig;
    rig.plug({{1, "A", kChosen}});
    rig.plug({{1, "A", kChosen}, {2, "B", kDefault}});
    rig.wait(10s);
    EXPECT_EQ(rig.restores(), 0u);
}

TEST(DisplayModeKeeper, ItsRestoreTaskEndsWithIt) {
    KeeperRig rig;
    rig.plug({{1, "A", kChosen}});
    rig.plug({});
    rig.plug({{1, "A", kDefault}});
    rig.keeper.reset();
    rig.wait(10s);
    EXPECT_EQ(rig.restores(), 0u);
}

}  // namespace
}  // namespace orvo
