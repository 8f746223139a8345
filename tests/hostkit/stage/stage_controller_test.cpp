// The stage controller's bookkeeping over in-memory windows, desktops and monitors, on a
// clock whose sleeps pass at once.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "common/log/log_capture.h"
#include "hostkit/stage/live_stage_controller.h"
#include "platform/memory/memory_input_sink.h"
#include "platform/memory/memory_platform.h"
#include "platform/memory/memory_virtual_monitors.h"
#include "platform/memory/memory_window_system.h"
#include "memory_desktop.h"
#include "stage_rig.h"
#include "stepping_clock.h"
#include "support/test_child.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using test::SteppingClock;
using Home = LiveStageController::Home;
using platform::PixelRect;
using platform::WindowDescription;

// The main display spans 0,0 to 1920,1080, so the stage begins exactly at its bottom right corner
// and the two share no area.
constexpr Rect kStage = Rect::make(1920, 1080, 1180, 820);
constexpr std::int32_t kApp = 4242;

struct Rig : test::MemoryDesktop {
    test::ScopedDataFolder data{"stage-controller"};
    std::shared_ptr<platform::MemoryVirtualMonitors> monitors = std::make_shared<platform::MemoryVirtualMonitors>(list);
    std::shared_ptr<CallLog> pointerLog = std::make_shared<CallLog>();
    std::shared_ptr<platform::MemoryInputSink> pointer = std::make_shared<platform::MemoryInputSink>(pointerLog);
    std::shared_ptr<LiveStageController> stage;

    explicit Rig(std::filesystem::path homesFile = {}) {
        monitors->setPhysicalMonitors({mainMonitor()});
        stage = make(homesFile);
        run(stage->prepare());
    }
    std::shared_ptr<LiveStageController> make(std::filesystem::path homesFile) {
        StageControllerTimings timings;
        timings.display.removalSettle = 1ms;
        return LiveStageController::make(
            StageControllerParts{io.get_executor(), monitors, list, windows, pointer, clock, nullptr, homesFile},
            timings);
    }

    // A window of `pid` on a desktop (nothing: every desktop).
    AXWindow open(platform::WindowId id, PixelRect frame, std::optional<std::uint32_t> desktop = 0,
                  std::int32_t pid = kApp, platform::WindowType type = platform::WindowType::normal) {
        // window() only fills in a description; the window exists once the system has opened it.
        // The returned handle names it by id and pid, so it still serves after an edit().
        system->open(window(id, frame, desktop, pid, type));
        return AXWindow(windows, id, pid);
    }
    // A window on the stage, as presenting leaves it.
    AXWindow onStage(platform::WindowId id, Home home) {
        // The frame lies inside the stage already: x 2000 to 2600 within 1920 to 3100, y 1100 to
        // 1500 within 1080 to 1900. place() then records where the window is to go back to.
        auto w = open(id, {2000, 1100, 600, 400}, std::nullopt);
        stage->place(w, home);
        return w;
    }
    // The system's log runs from the start of the rig, so a test notes its size before the step it
    // checks and gets here what came later. The min keeps the iterator in range and gives an empty
    // list when nothing was added.
    std::vector<std::string> requestsAfter(std::size_t skip) {
        auto all = system->requests();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(skip, all.size())), all.end()};
    }
    std::vector<platform::WindowId> ids(const std::vector<LiveStageController::Trip>& trips) {
        std::vector<platform::WindowId> out;
        for (auto& t : trips) out.push_back(t.window.number());
        return out;
    }
};

// The two homes differ in the desktop alone. The rig shows desktop 0 of four, so a window with
// this home can go straight back, while one with a home on desktop 1 has to wait.
const Home kHomeOnDesktop0{Rect::make(100, 100, 600, 400), 0};
const Home kHomeOnDesktop1{Rect::make(100, 100, 600, 400), 1};

TEST(StageController, TheStageIsPreparedAtTheFarCorner) {
    Rig rig;
    EXPECT_EQ(rig.stage->stageBounds(), kStage);
    EXPECT_EQ(rig.stage->zoom, 1);
}

TEST(StageController, SendingAllHomeSetsDesktopThenFrameAndEmptiesTheStage) {
    Rig rig;
    auto w = rig.onStage(10, kHomeOnDesktop0);
    rig.stage->setCurrentWindow(w);
    EXPECT_EQ(rig.system->describe(10)->desktop, std::nullopt);  // on every desktop while on the stage
    const auto before = rig.system->requests().size();
    rig.run(rig.stage->sendAllHome());
    EXPECT_EQ(rig.requestsAfter(before),
              (std::vector<std::string>{"moveToDesktop 10 0", "moveResize 10 100,100 600x400"}));
    EXPECT_TRUE(rig.stage->placed().empty());
    EXPECT_EQ(rig.stage->currentWindow(), std::nullopt);
    EXPECT_TRUE(rig.stage->unsettled().empty());
    EXPECT_EQ(rig.stage->homes().at(10), kHomeOnDesktop0);  // kept after the trip
}

TEST(StageController, HomesAreEmptiedWholeWhenFull) {
    // 5000 is a window not seen before, 7 one that is remembered already. Both empty the full map,
    // although 7 would not have made it grow: the new home is the single entry left.
    for (platform::WindowId again : {platform::WindowId(5000), platform::WindowId(7)}) {
        SCOPED_TRACE(again);
        Rig rig;
        for (platform::WindowId id = 1; id <= LiveStageController::homesCap; ++id)
            rig.stage->rememberHome(kHomeOnDesktop0, AXWindow(rig.windows, id, kApp));
        EXPECT_EQ(rig.stage->homes().size(), 200u);
        rig.stage->rememberHome(kHomeOnDesktop1, AXWindow(rig.windows, again, kApp));
        ASSERT_EQ(rig.stage->homes().size(), 1u);
        EXPECT_EQ(rig.stage->homes().at(again), kHomeOnDesktop1);
    }
}

TEST(StageController, UnsettledKeepTheirNewest50) {
    Rig rig;
    LogCapture log;
    // 52 that ignore every move stay unsettled.
    for (platform::WindowId id = 101; id <= 152; ++id) {
        rig.onStage(id, kHomeOnDesktop0);
        rig.edit(id, [](auto& d) { d.maximized = true; });
    }
    rig.run(rig.stage->sendAllHome());
    ASSERT_EQ(rig.stage->unsettled().size(), 50u);
    EXPECT_EQ(rig.stage->unsettled().front().window.number(), 103u);
    EXPECT_TRUE(log.contains({LogLevel::notice, "host", "A window of pid 4242 gets its size back when it next shows"}));

    // A window has one entry: a new one replaces it at the end.
    rig.stage->place(AXWindow(rig.windows, 110, kApp), kHomeOnDesktop0);
    rig.run(rig.stage->sendAllHome());
    auto unsettled = rig.ids(rig.stage->unsettled());
    EXPECT_EQ(unsettled.size(), 50u);
    EXPECT_EQ(std::count(unsettled.begin(), unsettled.end(), 110u), 1);
    EXPECT_EQ(unsettled.back(), 110u);
}

TEST(StageController, AWindowThatNeverTakesItsFrameIsSetThreeTimesInAll) {
    Rig rig;
    LogCapture log;
    auto w = rig.onStage(10, kHomeOnDesktop0);
    rig.edit(10, [](auto& d) { d.maximized = true; });
    const auto before = rig.system->requests().size();
    rig.run(rig.stage->sendAllHome());
    auto requests = rig.requestsAfter(before);
    // One setting by the trip and two more after checks that found the window off its frame.
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "moveResize 10 100,100 600x400"), 3);
    // Nothing is presented and the window is still on the stage: it is raised before each setting again.
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "activate 10"), 2);
    ASSERT_EQ(rig.stage->unsettled().size(), 1u);
    EXPECT_EQ(rig.stage->unsettled()[0].since, rig.clock->now());
    std::size_t lines = 0;
    // The line is logged when the trip gives up, not once for each setting.
    for (auto& l : log.lines()) lines += l.text == "A window of pid 4242 gets its size back when it next shows";
    EXPECT_EQ(lines, 1u);
}

TEST(StageController, AWindowThatLandsOffItsHomeIsCorrectedOnce) {
    Rig rig;
    rig.system->setPlacementOffset(5, 24);
    rig.onStage(10, kHomeOnDesktop0);
    const auto before = rig.system->requests().size();
    rig.run(rig.stage->sendAllHome());
    EXPECT_EQ(rig.requestsAfter(before),
              (std::vector<std::string>{"moveToDesktop 10 0", "moveResize 10 100,100 600x400",
                                        "moveResize 10 95,76 600x400"}));
    EXPECT_EQ(rig.system->describe(10)->frame, (PixelRect{100, 100, 600, 400}));
    EXPECT_TRUE(rig.stage->unsettled().empty());
}

TEST(StageController, NothingIsRaisedWhileAWindowIsPresented) {
    Rig rig;
    auto w = rig.onStage(10, kHomeOnDesktop0);
    rig.edit(10, [](auto& d) { d.maximized = true; });
    auto presented = rig.open(11, {2100, 1100, 300, 300}, std::nullopt);
    rig.stage->place(presented, kHomeOnDesktop0);
    rig.stage->setCurrentWindow(presented);
    // clearStage() only queues the trip; its first setting comes in drain(). What the test does in
    // between is therefore in place when the trip checks the window.
    rig.stage->clearStage();
    rig.stage->setCurrentWindow(presented);  // presented again while the trip runs
    const auto before = rig.system->requests().size();
    rig.drain();
    auto requests = rig.requestsAfter(before);
    // The same stubborn window as in the test above is still set three times, but raising it now
    // would bring it in front of the window being presented.
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "activate 10"), 0);
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "moveResize 10 100,100 600x400"), 3);
}

TEST(StageController, AWindowTakenOntoTheStageAgainDuringTheChecksIsLeftAlone) {
    Rig rig;
    LogCapture log;
    auto w = rig.onStage(10, kHomeOnDesktop0);
    rig.edit(10, [](auto& d) { d.maximized = true; });
    rig.stage->clearStage();
    // The hook runs when the trip sleeps after its first setting, so the window is back on the
    // stage by the time the trip looks at it again. From then on its frame belongs to the new
    // placing, and the trip must neither set it nor list or log it as unsettled.
    rig.clock->onSleep = [&] { rig.stage->place(w, kHomeOnDesktop0); };
    const auto before = rig.system->requests().size();
    rig.drain();
    auto requests = rig.requestsAfter(before);
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "moveResize 10 100,100 600x400"), 1);
    EXPECT_TRUE(rig.stage->unsettled().empty());
    EXPECT_EQ(rig.stage->placed().size(), 1u);
    EXPECT_TRUE(log.lines().empty()) << log;
}

TEST(StageController, ClearingAnEmptyStageStartsNoTrip) {
    Rig rig;
    rig.stage->clearStage();
    // A stopped context runs nothing and poll() returns 0 whatever is queued. Without the restart
    // the check would hold even if a trip had been started.
    rig.io.restart();
    EXPECT_EQ(rig.io.poll(), 0u);
}

TEST(StageController, AWindowGoesStraightToItsDesktopHiddenOrNotElseToTheOneShowing) {
    const struct {
        const char* name;
        Home home;
        std::vector<std::string> expected;
    } cases[] = {
        {"hidden home desktop", kHomeOnDesktop1, {"moveToDesktop 10 1", "moveResize 10 100,100 600x400"}},
        {"showing home desktop", kHomeOnDesktop0, {"moveToDesktop 10 0", "moveResize 10 100,100 600x400"}},
        // A new window opened on the stage, or one whose home a crash left.
        {"no desktop learned", Home{kHomeOnDesktop0.frame, std::nullopt},
         {"moveToDesktop 10 2", "moveResize 10 100,100 600x400"}},
        {"home desktop gone", Home{kHomeOnDesktop0.frame, 9}, {"moveToDesktop 10 2", "moveResize 10 100,100 600x400"}},
        {"on every desktop at home", Home{kHomeOnDesktop0.frame, std::nullopt, true},
         {"moveResize 10 100,100 600x400"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.system->setDesktops(4, 2);
        auto w = rig.open(10, {2000, 1100, 600, 400}, std::nullopt);
        rig.stage->place(w, c.home);
        const auto before = rig.system->requests().size();
        rig.run(rig.stage->sendAllHome());
        EXPECT_EQ(rig.requestsAfter(before), c.expected);
        EXPECT_TRUE(rig.stage->unsettled().empty());
    }
}

TEST(StageController, StatesComeBackAfterTheHomeFrame) {
    Home maximized = kHomeOnDesktop0, fullScreen = kHomeOnDesktop0, minimized = kHomeOnDesktop1;
    maximized.maximized = true;
    fullScreen.fullScreen = true;
    minimized.minimized = true;
    const struct {
        const char* name;
        Home home;
        std::vector<std::string> expected;
    } cases[] = {
        {"maximized", maximized, {"moveToDesktop 10 0", "moveResize 10 100,100 600x400", "maximize 10"}},
        {"full screen", fullScreen, {"moveToDesktop 10 0", "moveResize 10 100,100 600x400", "makeFullscreen 10"}},
        {"minimized on a hidden desktop", minimized,
         {"moveToDesktop 10 1", "moveResize 10 100,100 600x400", "minimize 10"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.system->setDesktops(2, 0);
        rig.onStage(10, c.home);
        const auto before = rig.system->requests().size();
        rig.run(rig.stage->sendAllHome());
        EXPECT_EQ(rig.requestsAfter(before), c.expected);
    }
}

TEST(StageController, UnsettledWindowsAreSetOnceWhenTheyShowAgain) {
    // An entry is dropped at 600 s even if the window could be set, and is kept at 599 s while the
    // window is off screen. A frame of 102,98 598x402 is exactly 2 points off in each value and
    // counts as home, so nothing is set; a height of 397 against 400 is 3 off and is set. A window
    // whose pid has changed is no longer the one that was sent home, so its entry goes.
    struct Case {
        const char* name;
        SteadyDuration age;
        std::function<void(WindowDescription&)> change;
        bool stays;
        bool setAgain;
    } cases[] = {
        {"600 s old, on screen and off its frame", 600s, [](auto& d) { d.maximized = false; }, false, false},
        {"shows again within 2 points", 1s, [](auto& d) { d.frame = {102, 98, 598, 402}; }, false, false},
        {"shows again 2.5 points off", 1s, [](auto& d) { d.frame = {100, 100, 600, 397}; d.maximized = false; },
         false, true},
        {"not on screen", 599s, [](auto& d) { d.viewable = false; d.maximized = false; }, true, false},
        {"gone", 1s, [](auto& d) { d.pid = 1; }, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.onStage(10, kHomeOnDesktop0);
        rig.edit(10, [](auto& d) { d.maximized = true; });
        rig.run(rig.stage->sendAllHome());
        ASSERT_EQ(rig.stage->unsettled().size(), 1u);
        rig.edit(10, c.change);
        rig.clock->advance(c.age);
        const auto before = rig.system->requests().size();
        // The setting is made inside this call, so no drain() is needed. The entry goes even when
        // the frame is set again: there is no further check after it.
        rig.stage->settleWindows();
        EXPECT_EQ(rig.stage->unsettled().size(), c.stays ? 1u : 0u);
        EXPECT_EQ(rig.requestsAfter(before),
                  c.setAgain ? std::vector<std::string>{"moveResize 10 100,100 600x400"} : std::vector<std::string>{});
    }
}

TEST(StageController, WindowsLeftOnTheStageWithoutASessionGoHome) {
    const struct {
        const char* name;
        std::vector<SteadyDuration> ticks;  // between the idle upkeep's ticks
        bool home;
    } cases[] = {
        {"five idle seconds", {1s, 1s, 1s, 1s, 1s}, true},
        {"four idle seconds", {1s, 1s, 1s, 1s}, false},
        // A session came and went between: its release has its own 2 s.
        {"a session between", {1s, 1s, 4s, 1s, 1s}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.onStage(10, kHomeOnDesktop0);
        LogCapture log;
        rig.stage->guardIdle();
        for (auto tick : c.ticks) {
            rig.clock->advance(tick);
            rig.stage->guardIdle();
        }
        rig.drain();
        EXPECT_EQ(rig.stage->placed().empty(), c.home);
        auto requests = rig.system->requests();
        EXPECT_EQ(std::count(requests.begin(), requests.end(), "moveResize 10 100,100 600x400"), c.home ? 1 : 0);
        EXPECT_EQ(log.contains({LogLevel::notice, "host", "Sending 1 windows home that no session holds"}), c.home);
    }
}

TEST(StageController, HomesAreKeptInAFileSoThatTheStartAfterACrashSendsTheWindowsHome) {
    test::ScopedDataFolder data{"stage-homes"};
    const auto file = data.path() / "stage-homes.json";
    Home maximized{Rect::make(100, 100, 600, 400), 1};
    maximized.maximized = true;
    std::string kept;
    {
        Rig rig(file);
        rig.system->setDesktops(2, 0);
        rig.onStage(10, maximized);
        rig.onStage(11, kHomeOnDesktop0);
        ASSERT_TRUE(std::filesystem::exists(file));
        std::ifstream in(file);
        kept.assign(std::istreambuf_iterator<char>(in), {});
        // A clean trip home leaves no file.
        rig.run(rig.stage->sendAllHome());
        EXPECT_FALSE(std::filesystem::exists(file));
    }
    // Killed while they were on the stage: the next start finds them there.
    Rig again;
    again.system->setDesktops(2, 0);
    again.open(10, {2000, 1100, 600, 400}, std::nullopt);
    // Not the same process: a window id given to another since is left alone.
    again.open(11, {2000, 1100, 600, 400}, std::nullopt, kApp + 1);
    std::ofstream(file) << kept;
    const auto before = again.system->requests().size();
    auto next = again.make(file);
    again.run(next->prepare());
    EXPECT_EQ(again.requestsAfter(before),
              (std::vector<std::string>{"moveToDesktop 10 1", "moveResize 10 100,100 600x400", "maximize 10"}));
    EXPECT_FALSE(std::filesystem::exists(file));

    // A file that cannot be read is set aside and logged.
    std::ofstream(file) << "[{";
    LogCapture log;
    Rig rig(file);
    EXPECT_FALSE(std::filesystem::exists(file));
    const std::string unreadable = "The homes of windows left on the stage cannot be read";
    const auto lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const LogLine& l) { return l.level == LogLevel::error && l.text.rfind(unreadable, 0) == 0; }),
              1)
        << log;
}

TEST(StageController, WindowsTheWindowManagerMovesForAChangeOfTheStageArePutBack) {
    Rig rig;
    rig.open(20, {300, 200, 500, 400}, 0, 777);
    rig.open(21, {900, 200, 500, 400}, 0, 777);
    // As icewm does when the monitors change: windows to the corner of their monitor.
    bool moved = false;
    std::optional<Rect> during;
    rig.clock->onSleep = [&] {
        if (std::exchange(moved, true)) return;
        rig.edit(20, [](auto& d) { d.frame = {0, 0, 500, 400}; });
        during = rig.stage->frameBeforeMonitorChange(AXWindow(rig.windows, 20, 777));
    };
    Quality quality;
    rig.run(rig.stage->layout(Viewport{1194, 834, 2}, quality, true));
    rig.drain();
    // What presenting takes for the window's home meanwhile.
    EXPECT_EQ(during, Rect::make(300, 200, 500, 400));
    auto requests = rig.system->requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "moveResize 20 300,200 500x400"), 1);
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [](auto& r) { return r.rfind("moveResize 21", 0) == 0; }),
              0);
    EXPECT_EQ(rig.stage->frameBeforeMonitorChange(AXWindow(rig.windows, 20, 777)), std::nullopt);
}

TEST(StageController, FramesMatchWithin2Points) {
    // Exactly 2 points still match and 2.5 do not, for the origin as well as the size. The last
    // case has a negative size: from 100,100 back by 100 each way it covers 0,0 to 100,100.
    const struct {
        Rect a, b;
        bool match;
    } cases[] = {
        {Rect::make(0, 0, 100, 100), Rect::make(2, -2, 102, 98), true},
        {Rect::make(0, 0, 100, 100), Rect::make(0, 0, 100, 102.5), false},
        {Rect::make(0, 0, 100, 100), Rect::make(2.5, 0, 100, 100), false},
        {Rect::make(100, 100, -100, -100), Rect::make(0, 0, 100, 100), true},  // read as standardised
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c.a) + " / " + describe(c.b));
        EXPECT_EQ(LiveStageController::matches(c.a, c.b), c.match);
    }
}

TEST(StageController, FallbackFramesAreCentredInTheVisibleFrame) {
    const Rect visible = Rect::make(0, 25, 1440, 875);  // a 1440 x 900 screen with a 25-point band at the top
    // At most 80 % of the visible frame is used: 1440 x 875 allows 1152 x 700. Centred, that
    // leaves 144 at the left, and 87.5 below the top band of 25, so y is 112.5. The next size fits
    // and is kept, with y at 25 + 137.5.
    EXPECT_EQ(LiveStageController::fallbackFrame({2000, 1000}, visible), Rect::make(144, 112.5, 1152, 700));
    EXPECT_EQ(LiveStageController::fallbackFrame({800, 600}, visible), Rect::make(320, 162.5, 800, 600));
    // With no visible frame there is nothing to centre in or to limit by, so the size is kept and
    // put at the origin.
    EXPECT_EQ(LiveStageController::fallbackFrame({800, 600}, std::nullopt), Rect::make(0, 0, 800, 600));

    // The same screen read from the displays and a panel's strut.
    Rig rig;
    platform::Monitor main = test::physicalMonitor(1, "phys0", 0, 0, 1440, 900);
    main.primary = true;
    rig.monitors->setPhysicalMonitors({main});
    rig.system->setStruts({{platform::Strut::Edge::top, {0, 0, 1440, 25}},
                           {platform::Strut::Edge::left, {1440, 0, 100, 900}}});  // meets another screen
    // The displays are read at the time of the call, so the monitor set after prepare() counts.
    // The left strut begins at x 1440, where this screen ends; had it narrowed the visible frame,
    // the x and width would differ from the 144 and 1152 above.
    EXPECT_EQ(rig.stage->fallbackFrame({2000, 1000}), Rect::make(144, 112.5, 1152, 700));
}

TEST(StageController, TheIdleStageSendsThePointerHome) {
    // The point 2500,1500 is inside the stage, and home is 960,540, the middle of the 1920 x 1080
    // main display. With a window placed the stage is in use and the pointer may stay.
    const struct {
        const char* name;
        platform::DesktopPoint pointer;
        bool windowPlaced;
        bool moved;
    } cases[] = {
        {"on the stage", {2500, 1500}, false, true},
        {"elsewhere", {500, 500}, false, false},
        {"on the stage with a window placed", {2500, 1500}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.pointer->setPointerPosition(c.pointer);
        if (c.windowPlaced) rig.onStage(10, kHomeOnDesktop0);
        rig.stage->guardIdle();
        const std::vector<std::string> expected =
            c.moved ? std::vector<std::string>{"sink.move 960,540"} : std::vector<std::string>{};
        EXPECT_EQ(rig.pointerLog->textsStartingWith("sink.move"), expected);
    }
}

// Windows 1 and 2 have to move and the others stay. Apart from 6, each of them overlaps the stage,
// so its position is not what spares 3, 4, 5 and 7.
TEST(StageController, EvictionMovesOnlyStrangersOrdinaryWindowsOffTheStage) {
    Rig rig;
    rig.open(1, {2000, 1100, 600, 400}, std::nullopt, 501);                     // remembered home
    rig.stage->rememberHome(kHomeOnDesktop0, AXWindow(rig.windows, 1, 501));
    rig.open(2, {2500, 1200, 2000, 1000}, std::nullopt, 502);                   // fallback frame
    rig.open(3, {2000, 1100, 300, 300}, std::nullopt, ::getpid());               // ours
    rig.open(4, {2000, 1100, 300, 300}, std::nullopt, 504, platform::WindowType::other);  // a dock
    rig.open(5, {2000, 1100, 300, 300}, std::nullopt, 505, platform::WindowType::utility);  // a palette...
    rig.open(6, {50, 50, 300, 300}, 0, 505);                                      // ...whose other window is elsewhere
    rig.open(7, {2000, 1100, 300, 300}, std::nullopt, 507);                      // placed
    rig.stage->place(AXWindow(rig.windows, 7, 507), kHomeOnDesktop0);
    const auto before = rig.system->requests().size();
    // The stage's display id is there to be read because the rig has prepared the stage.
    rig.stage->evictStrangers(*rig.stage->display().displayID());
    auto requests = rig.requestsAfter(before);
    // The order of eviction is not part of what is checked. The full list is, so it also shows
    // that window 1 gets its frame without a move to its home desktop.
    std::sort(requests.begin(), requests.end());
    // 80 % of 1920 x 1080 is 1536 x 864, centred.
    EXPECT_EQ(requests, (std::vector<std::string>{"moveResize 1 100,100 600x400", "moveResize 2 192,108 1536x864"}));
}

TEST(StageController, FocusReturnsUnlessTheUserMovedOn) {
    // A process that has ended.
    const pid_t ended = ::fork();
    // The child leaves by _exit so that it runs none of the test program's exit handlers. The wait
    // that follows matters too: until it is reaped, an ended process still holds its pid and can
    // look alive.
    if (ended == 0) ::_exit(0);
    ::waitpid(ended, nullptr, 0);
    // Focus goes back only to a process that still runs, so the parent of this test serves as the
    // earlier application. 601 and 602 are plain numbers that need no process behind them.
    const std::int32_t before = ::getppid(), brought = 601, third = 602;
    const struct {
        const char* name;
        std::int32_t focusBefore;
        std::optional<std::int32_t> front;
        bool activated;
    } cases[] = {
        {"front brought forward by the stage", before, brought, true},
        {"front is the application itself", before, before, true},
        {"front is this process", before, ::getpid(), true},
        {"nothing in front", before, std::nullopt, true},
        {"the user moved on", before, third, false},
        {"the application has ended", ended, brought, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.open(20, {10, 10, 300, 300}, 0, c.focusBefore);
        rig.open(21, {10, 10, 300, 300}, 0, brought);
        rig.open(22, {10, 10, 300, 300}, 0, third);
        rig.open(23, {10, 10, 300, 300}, 0, ::getpid());
        // The first noteFocus() takes the application in front at that moment as the one to return
        // to, so window 20 has to be active before it.
        rig.system->setActive(20);
        rig.stage->noteFocus(brought);
        ASSERT_EQ(rig.stage->focusBefore(), c.focusBefore);
        // The pid is 603, not third: noting third would mark it as brought forward by the stage,
        // and the case where the user moved on to it would then be activated.
        rig.stage->noteFocus(third + 1);  // later activations only add to the record
        EXPECT_EQ(rig.stage->focusBefore(), c.focusBefore);
        // Picks the window that belongs to the front pid. With nothing in front this falls through
        // to 23, which the next statement does not use.
        const platform::WindowId frontWindow = c.front == brought ? 21
                                               : c.front == third ? 22
                                               : c.front == before ? 20
                                                                   : 23;
        rig.system->setActive(c.front ? std::optional<platform::WindowId>(frontWindow) : std::nullopt);
        const auto start = rig.system->requests().size();
        rig.stage->returnFocus();
        auto requests = rig.requestsAfter(start);
        EXPECT_EQ(requests, c.activated ? std::vector<std::string>{"activate 20"} : std::vector<std::string>{});
        // The record is cleared whether or not focus was returned, so the next noteFocus() starts
        // afresh.
        EXPECT_EQ(rig.stage->focusBefore(), std::nullopt);
        EXPECT_TRUE(rig.stage->broughtForward().empty());
    }
}

TEST(StageController, RemoveSendsWindowsHomeAndChecksOnceMore) {
    Rig rig;
    rig.system->setDesktops(2, 0);
    rig.onStage(10, kHomeOnDesktop1);
    rig.onStage(11, kHomeOnDesktop0);
    rig.edit(11, [](auto& d) { d.maximized = true; });
    const auto before = rig.system->requests().size();
    rig.run(rig.stage->remove());
    auto requests = rig.requestsAfter(before);
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "minimize 10"), 0);
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "moveToDesktop 10 1"), 1);
    // Three settings in the trip and one after the stage has gone.
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "moveResize 11 100,100 600x400"), 4);
    EXPECT_EQ(requests.back(), "moveResize 11 100,100 600x400");
    EXPECT_EQ(rig.stage->display().displayID(), std::nullopt);
    EXPECT_EQ(rig.stage->unsettled().size(), 1u);
}

TEST(StageController, PlacedWindowsMoveWithTheStage) {
    Rig rig;
    auto w = rig.onStage(10, kHomeOnDesktop0);
    // Set to the stage's own bounds, so that the test can see it shift along with them.
    rig.stage->windowArea = Rect::make(1920, 1080, 1180, 820);
    EXPECT_FALSE(rig.stage->keepAwayFromPhysicalDisplays());  // already at the corner

    platform::Monitor main = test::physicalMonitor(1, "phys0", 0, 0, 1920, 1080);
    main.primary = true;
    rig.monitors->setPhysicalMonitors({main, test::physicalMonitor(2, "phys1", 1920, 0, 1280, 1024)});
    EXPECT_TRUE(rig.stage->keepAwayFromPhysicalDisplays());
    // The second display reaches from x 1920 to 3200, which moves the far corner right by 1280; it
    // is only 1024 high, so the lower edge stays at 1080. The window goes from 2000 to 3280 and
    // the window area from 1920 to 3200, and y changes for neither.
    EXPECT_EQ(rig.stage->stageBounds(), Rect::make(3200, 1080, 1180, 820));
    EXPECT_EQ(w.frame(), Rect::make(3280, 1100, 600, 400));
    EXPECT_EQ(rig.stage->windowArea, Rect::make(3200, 1080, 1180, 820));
}

// Trace lines need a process of their own: tracing is decided once per process.
TEST(StageControllerTrace, ATripHomeTracesEachStep) {
    test::ChildOptions options;
    options.env = {{"ORVO_TRACE", "1"}};
    auto result = test::runTestInChild("DISABLED_StageControllerTraceChild.Trips", std::move(options));
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    const std::vector<std::string> expected = {
        "[trace] restore w9 to (100, 100, 600, 400)\n",
        "[trace] restore w10 to (100, 100, 600, 400)\n",
        "[trace] w10 set again to (100, 100, 600, 400), now (2000, 1100, 600, 400) on screen\n",
        "[trace] w10 showed again, set to (100, 100, 600, 400)\n",
        "[trace] pointer found on the idle stage, sent home\n",
        "[trace] evicted w12 from the stage\n",
        "[trace] restore again w11 to (100, 100, 600, 400)\n",
    };
    for (const auto& line : expected) EXPECT_NE(result.err.find(line), std::string::npos) << line << result.err;
    std::size_t setAgain = 0;
    for (std::size_t at = 0; (at = result.err.find("w10 set again", at)) != std::string::npos; ++at) ++setAgain;
    EXPECT_EQ(setAgain, 2u);
}

// The prefix keeps gtest from running this in an ordinary run; the test above starts it by name
// with tracing on. It checks nothing itself, and each step is there to give one of the expected
// lines.
TEST(DISABLED_StageControllerTraceChild, Trips) {
    Rig rig;
    rig.onStage(9, kHomeOnDesktop1);
    rig.onStage(10, kHomeOnDesktop0);
    rig.edit(10, [](auto& d) { d.maximized = true; });
    rig.run(rig.stage->sendAllHome());
    // Once it is no longer maximized the window can take its frame, so the tick sets it and traces
    // that it showed again.
    rig.edit(10, [](auto& d) { d.maximized = false; });
    rig.stage->settleWindows();

    rig.pointer->setPointerPosition(platform::DesktopPoint{2500, 1500});
    // A window of another process that was never placed, for the eviction line.
    rig.open(12, {2000, 1100, 300, 300}, std::nullopt, 512);
    rig.stage->guardIdle();

    rig.onStage(11, kHomeOnDesktop0);
    // Window 11 refuses its frame to the end, which makes remove() set it once more after the
    // stage has gone.
    rig.edit(11, [](auto& d) { d.maximized = true; });
    rig.run(rig.stage->remove());
}

}  // namespace
}  // namespace orvo
