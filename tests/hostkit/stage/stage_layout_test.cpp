// Laying the stage out, fitting windows and following new ones, over in-memory monitors
// and windows on a clock whose sleeps pass at once. The stage here has 2 pixels per
// point, as the pixel sizes assume.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "common/log/log_capture.h"
#include "hostkit/stage/live_stage_controller.h"
#include "hostkit/stage/virtual_displays.h"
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
using Home = LiveStageController::Home;
using FitResult = LiveStageController::FitResult;
using test::quality;
using platform::PixelRect;
using platform::WindowDescription;

// Process ids here are just numbers given to in-memory windows; no such process has to exist.
constexpr std::int32_t kApp = 4242;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using test::SteppingClock;

// The memory monitors as a display with 2 pixels per point shows them: our own
// monitors have twice the pixels of their points.
class RetinaStageList : public platform::DisplayList {
public:
    // Wraps the list that the memory monitors write to, so each placement shows up here with its
    // pixels doubled.
    explicit RetinaStageList(std::shared_ptr<platform::MemoryDisplayList> list) : list_(std::move(list)) {}
    std::vector<platform::Monitor> monitors() override {
        auto all = list_->monitors();
        for (auto& m : all) {
            // Other displays keep one pixel per point. The stage's position is doubled along with
            // its size: (1920, 1080) in points becomes (3840, 2160) in pixels.
            if (!VirtualDisplays::isStage(m)) continue;
            m.x *= 2;
            m.y *= 2;
            m.width *= 2;
            m.height *= 2;
            m.scale = 2;
        }
        return all;
    }
    platform::Subscription onChange(asio::any_io_executor executor, std::function<void()> handler) override {
        // Changes are announced by the wrapped list; a handler that then reads this list gets the
        // doubled values.
        return list_->onChange(std::move(executor), std::move(handler));
    }

private:
    std::shared_ptr<platform::MemoryDisplayList> list_;
};

// The desktop base class is built first, so its list exists when both the doubled view and the
// memory monitors are made over it. The controller places through the monitors and reads the
// result back through the doubled list.
struct Rig : test::MemoryDesktop {
    test::ScopedDataFolder data{"stage-layout"};
    std::shared_ptr<RetinaStageList> retina = std::make_shared<RetinaStageList>(list);
    std::shared_ptr<platform::MemoryVirtualMonitors> monitors = std::make_shared<platform::MemoryVirtualMonitors>(list);
    std::shared_ptr<LiveStageController> stage;

    // The stage's menu bar band in points (nothing: no strut at all).
    explicit Rig(std::optional<double> band = 30) {
        monitors->setPhysicalMonitors({mainMonitor()});
        // Along the top of the stage wherever it goes: it begins at the main display's far corner.
        if (band) system->setStruts({{platform::Strut::Edge::top, PixelRect{3840, 2160, 20000, int(*band * 2)}}});
        StageControllerTimings timings;
        timings.display.removalSettle = 1ms;
        timings.display.boundsPoll = 1ms;
        stage = LiveStageController::make(StageControllerParts{io.get_executor(), monitors, retina, windows, nullptr,
                                                               clock, nullptr, {}},
                                          timings);
        // Each test starts with a stage that is already placed. That placement is on record too,
        // so tests that count resizes compare with the count before their own step.
        run(stage->prepare());
    }
    // The sizes the stage display was given, in order.
    std::vector<std::string> resizes() {
        std::vector<std::string> out;
        for (const auto& c : monitors->calls())
            if (c.starts_with("place ORW-0001")) out.push_back(c.substr(c.rfind(' ') + 1));
        return out;
    }
    // With maximized set, the in-memory window manager holds the window where it is and ignores
    // attempts to move it, which is how tests make a fit fail.
    AXWindow open(platform::WindowId id, PixelRect frame, std::int32_t pid = kApp,
                  platform::WindowType type = platform::WindowType::normal, bool maximized = false) {
        WindowDescription d = window(id, frame, 0, pid, type);
        d.maximized = maximized;
        system->open(d);
        return AXWindow(windows, id, pid);
    }
};

Viewport view(double w, double h, double scale = 2) { return Viewport{w, h, scale}; }

// The prepared stage lies at the main display's far corner.
constexpr double kX = 1920, kY = 1080;

// For a window without the menu bar, the stage is as high as the view plus the band plus 6. The
// band is first taken to be 30, so 834 becomes 870. If the band then measures 24, a second resize
// gives 834 + 24 + 6 = 864; with no band it gives 840. With the menu bar shown, the band is part
// of the view and 834 + 6 = 840 is enough. A desktop gets its size without any addition.
TEST(StageLayout, LaysTheStageOutForTheViewport) {
    const struct Case {
        const char* name;
        Viewport viewport;
        Quality quality;
        bool desktop;
        // A minimum larger than the view zooms a window's stage out: 1500 over 1000 gives 1.5, so
        // a view 700 high becomes 1050 and the stage 1050 + 36 = 1086. The zoom ends at 4, and a
        // desktop ignores the minimum.
        std::optional<Size> minimum;
        std::optional<double> band;
        std::vector<std::string> resizes;
        // In global points, starting below the band; empty for a desktop, where no window is
        // fitted.
        Rect windowArea;
        double zoom;
        // Relative to the stage's own corner. Without the menu bar it starts below the band, so
        // the band stays out of the picture.
        Rect source;
        // View times scale times resolution, unaffected by the zoom: 1000x700 at scale 2 stays
        // 2000x1400 at zoom 1.5. The desktop raised to 320 counts with its raised size, and
        // neither side goes below 16: 320 x 0.05 x 0.25 would be 4.
        std::int64_t pixelWidth, pixelHeight;
    } cases[] = {
        {"window, no menu bar", view(1194, 834), quality(false), false, {}, 30, {"1194x870"},
         Rect::make(kX, kY + 30, 1194, 834), 1, Rect::make(0, 30, 1194, 834), 2388, 1668},
        {"window, menu bar", view(1194, 834), quality(true), false, {}, 30, {"1194x840"},
         Rect::make(kX, kY + 30, 1194, 804), 1, Rect::make(0, 0, 1194, 834), 2388, 1668},
        {"window minimum zooms", view(1000, 700), quality(false), false, Size{1500, 700}, 30, {"1500x1086"},
         Rect::make(kX, kY + 30, 1500, 1050), 1.5, Rect::make(0, 30, 1500, 1050), 2000, 1400},
        {"zoom capped", view(1000, 800), quality(false), false, Size{100000, 100}, 30, {"4000x3236"},
         Rect::make(kX, kY + 30, 4000, 3200), 4, Rect::make(0, 30, 4000, 3200), 2000, 1600},
        {"band of 24: a second resize", view(1194, 834), quality(false), false, {}, 24, {"1194x870", "1194x864"},
         Rect::make(kX, kY + 24, 1194, 834), 1, Rect::make(0, 24, 1194, 834), 2388, 1668},
        {"no band", view(1194, 834), quality(false), false, {}, std::nullopt, {"1194x870", "1194x840"},
         Rect::make(kX, kY, 1194, 834), 1, Rect::make(0, 0, 1194, 834), 2388, 1668},
        {"small desktop", view(300, 200), quality(false), true, {}, 30, {"320x320"}, Rect{}, 1,
         Rect::make(0, 0, 320, 320), 640, 640},
        {"fractional desktop floored", view(1194.7, 834.9), quality(true), true, {}, 30, {"1194x834"}, Rect{}, 1,
         Rect::make(0, 0, 1194, 834), 2388, 1668},
        {"desktop with a minimum does not zoom", view(1194, 834), quality(true), true, Size{3000, 3000}, 30,
         {"1194x834"}, Rect{}, 1, Rect::make(0, 0, 1194, 834), 2388, 1668},
        {"tiny pixels are 16", view(300, 200, 0.05), quality(false, 0.25), true, {}, 30, {"320x320"}, Rect{}, 1,
         Rect::make(0, 0, 320, 320), 16, 16},
        {"largest viewport", view(8192, 8192, 8), quality(true), true, {}, 30, {"8192x8192"}, Rect{}, 1,
         Rect::make(0, 0, 8192, 8192), 65536, 65536},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.band);
        const auto before = rig.resizes().size();
        // The minimum has to be set before the layout, which works out the zoom from it.
        rig.stage->setWindowMinimum(c.minimum);
        const StreamGeometry g = rig.run(rig.stage->layout(c.viewport, c.quality, c.desktop));
        auto resizes = rig.resizes();
        // Drops the placements made by prepare, leaving those of this layout.
        resizes.erase(resizes.begin(), resizes.begin() + static_cast<std::ptrdiff_t>(before));
        EXPECT_EQ(resizes, c.resizes);
        EXPECT_EQ(rig.stage->windowArea, c.windowArea);
        EXPECT_EQ(rig.stage->zoom, c.zoom);
        EXPECT_EQ(g.displayID, *rig.stage->display().displayID());
        EXPECT_EQ(g.sourceRect, c.source);
        // The same rectangle as the source, moved by the stage's corner into global points.
        EXPECT_EQ(g.globalRect, Rect::make(c.source.minX() + kX, c.source.minY() + kY, c.source.width(),
                                           c.source.height()));
        EXPECT_EQ(g.pixelWidth, c.pixelWidth);
        EXPECT_EQ(g.pixelHeight, c.pixelHeight);
    }
}

TEST(StageLayout, TheSameSizeAgainLeavesTheStageAlone) {
    Rig rig;
    const auto first = rig.run(rig.stage->layout(view(1194, 834), quality(false), false));
    const auto count = rig.resizes().size();
    EXPECT_EQ(rig.run(rig.stage->layout(view(1194, 834), quality(false), false)), first);
    // The second layout must not place the stage again, not even at the same size.
    EXPECT_EQ(rig.resizes().size(), count);
}

TEST(StageLayout, HostileViewportsAreRefusedBeforeAnythingChanges) {
    // The limits themselves are allowed, as the largest viewport in the layout table shows: 8192
    // points a side at scale 8 pass, 8193 points or a scale of 8.5 do not. Less than one point is
    // refused rather than raised to 320.
    const struct Case {
        const char* name;
        Viewport viewport;
        double resolution = 1;
    } cases[] = {
        {"zero width", view(0, 834)},
        {"below one point", view(1194, 0.5)},
        {"infinite", view(kInf, 834)},
        {"not a number", view(1194, kNaN)},
        {"negative", view(-1194, 834)},
        {"huge", view(1e300, 1e300)},
        {"above 8192", view(8193, 834)},
        {"zero scale", view(1194, 834, 0)},
        {"negative scale", view(1194, 834, -2)},
        {"scale above 8", view(1194, 834, 8.5)},
        {"infinite scale", view(1194, 834, kInf)},
        {"scale not a number", view(1194, 834, kNaN)},
        {"resolution not a number", view(1194, 834), kNaN},
        {"infinite resolution", view(1194, 834), kInf},
    };
    for (const auto& c : cases) {
        for (bool desktop : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (desktop ? " (desktop)" : " (window)"));
            Rig rig;
            // An area no layout would produce, so that any write to it shows.
            const Rect area = Rect::make(5, 5, 50, 50);
            rig.stage->windowArea = area;
            const auto count = rig.resizes().size();
            try {
                rig.run(rig.stage->layout(c.viewport, quality(false, c.resolution), desktop));
                ADD_FAILURE() << "laid out";
            } catch (const StageFailure& failure) {
                EXPECT_EQ(failure.kind(), StageFailure::Case::modeRejected);
            }
            // For a resolution that is not finite, the refusal itself is all that is asked for.
            if (std::isfinite(c.resolution)) {
                EXPECT_EQ(rig.resizes().size(), count);
                EXPECT_EQ(rig.stage->windowArea, area);
            }
        }
    }
}

TEST(StageLayout, AStageThatCannotBeMadeFailsTheLayout) {
    Rig rig;
    // prepare has already made a stage; it has to go first so that the layout must place one and
    // meets the refusal.
    rig.run(rig.stage->remove());
    rig.monitors->refusePlacing(platform::VirtualMonitorFailure::unreachable("no output"));
    try {
        rig.run(rig.stage->layout(view(1194, 834), quality(false), false));
        ADD_FAILURE() << "laid out";
    } catch (const StageFailure& failure) {
        EXPECT_EQ(failure.kind(), StageFailure::Case::cannotMakeDisplay);
    }
}

TEST(StageSettle, AFrameThatKeepsMovingEndsAfter12Waits) {
    Rig rig;
    auto w = rig.open(7, {100, 100, 400, 300});
    int step = 0;
    // The window moves one pixel during every wait, so it is never still and never near the aim.
    rig.clock->onSleep = [&] { rig.system->moveResize(7, {100 + ++step, 100, 400, 300}); };
    const auto settled = rig.run(rig.stage->settledFrame(w, Rect::make(2000, 1200, 400, 300)));
    EXPECT_EQ(rig.clock->sleeps, 12);
    // The last frame read is returned, not the aim: 100 plus 12 steps of one pixel.
    EXPECT_EQ(settled, Rect::make(112, 100, 400, 300));
}

// Waiting ends as soon as the frame is within a pixel or so of the aim, or once it has stayed the
// same for four waits. The first row is one pixel off on every side and needs no wait at all.
TEST(StageSettle, EndsEarlyWhenCloseToTheAimOrStill) {
    const struct Case {
        const char* name;
        PixelRect start;
        int arrivesAfter;  // waits; 0: never moves
        int sleeps;
    } cases[] = {
        {"already there", {2001, 1201, 401, 299}, 0, 0},
        {"arrives after three waits", {100, 100, 400, 300}, 3, 3},
        {"still over four waits", {100, 100, 400, 300}, 0, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        auto w = rig.open(7, c.start);
        rig.clock->onSleep = [&] {
            // The clock counts a sleep before calling this, so with 3 the window arrives during
            // the third wait and the frame read after it ends the waiting.
            if (c.arrivesAfter && rig.clock->sleeps == c.arrivesAfter) rig.system->moveResize(7, {2000, 1200, 400, 300});
        };
        EXPECT_TRUE(rig.run(rig.stage->settledFrame(w, Rect::make(2000, 1200, 400, 300))));
        EXPECT_EQ(rig.clock->sleeps, c.sleeps);
    }
}

TEST(StageFit, UnfittableWindowsAreJudged) {
    Rig rig;
    rig.run(rig.stage->layout(view(1194, 834), quality(false), false));
    const Rect area = rig.stage->windowArea;

    // Nowhere to go: left alone.
    auto moved = rig.open(7, {100, 100, 400, 300});
    // An empty area is also what a desktop layout leaves behind, so a fit at that time must not
    // move anything.
    rig.stage->windowArea = Rect{};
    EXPECT_EQ(rig.run(rig.stage->fit(moved)), FitResult{});
    EXPECT_EQ(moved.frame(), Rect::make(100, 100, 400, 300));

    rig.stage->windowArea = area;
    EXPECT_EQ(rig.run(rig.stage->fit(moved)), FitResult{});
    EXPECT_EQ(moved.frame(), area);

    // Held where it is by the window manager: reported as not shown.
    auto held = rig.open(8, {100, 100, 600, 400}, kApp, platform::WindowType::normal, true);
    // Capturing starts after the successful fit above, so the one line expected below belongs to
    // the held window.
    LogCapture log;
    EXPECT_EQ(rig.run(rig.stage->fit(held)), (FitResult{SourceNote::appHasNoWindow, std::nullopt}));
    EXPECT_EQ(log.lines(), (std::vector<LogLine>{{LogLevel::notice, "host",
                                                  "A window of pid 4242 did not move onto the stage"}}));

    // Gone: nothing to say.
    AXWindow gone(rig.windows, 99, kApp);
    EXPECT_EQ(rig.run(rig.stage->fit(gone)), FitResult{});
}

TEST(StageFit, AWindowOffItsPlaceIsCorrectedOnceAndOneWithinAStepOfTheAreaFits) {
    Rig rig;
    rig.run(rig.stage->layout(view(1194, 834), quality(false), false));
    const Rect area = rig.stage->windowArea;

    // Landing 5, 24 off what was asked (decorations counted another way): asked once more.
    rig.system->setPlacementOffset(5, 24);
    auto w = rig.open(7, {100, 100, 400, 300});
    EXPECT_EQ(rig.run(rig.stage->fit(w)), FitResult{});
    EXPECT_EQ(w.frame(), area);
    auto requests = rig.system->requests();
    // Exactly two: the first request and a single correction.
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [](auto& r) { return r.rfind("moveResize 7", 0) == 0; }),
              2);
    rig.system->setPlacementOffset(0, 0);

    // A terminal keeps to its cells: short of the area by less than one, it fits; by
    // one whole cell, or over the area, it does not.
    const struct {
        const char* name;
        int shortBy;  // pixels, each side
        bool fits;
    } cases[] = {{"5 short of 6", 5, true}, {"a whole cell short", 6, false}, {"2 over", -2, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto term = rig.open(8, {100, 100, 400, 300});
        rig.edit(8, [&](auto& d) {
            d.widthIncrement = 6;
            d.heightIncrement = 6;
            d.maximized = true;  // holds the size below
            d.frame = {std::int32_t(area.minX()), std::int32_t(area.minY()), std::int32_t(area.width()) - c.shortBy,
                       std::int32_t(area.height()) - c.shortBy};
        });
        // The window is held, so the fit cannot change its size and the note depends on the size
        // set above.
        EXPECT_EQ(rig.run(rig.stage->fit(term)).note == std::nullopt, c.fits);
    }
}

// restore takes the window off the placed list at once, while the move home runs later, when the
// queued work is drained.
TEST(StageFit, RestoreSendsOnePlacedWindowHome) {
    Rig rig;
    auto a = rig.open(7, {2000, 1200, 400, 300});
    auto b = rig.open(8, {2100, 1200, 400, 300});
    rig.stage->place(a, Home{Rect::make(100, 100, 400, 300), 0});
    rig.stage->place(b, Home{Rect::make(200, 100, 400, 300), 0});
    rig.stage->restore(a);
    ASSERT_EQ(rig.stage->placed().size(), 1u);
    EXPECT_EQ(rig.stage->placed().front().window, b);
    rig.drain();
    EXPECT_EQ(a.frame(), Rect::make(100, 100, 400, 300));
    // Restoring a window that is no longer placed must not disturb the other one.
    rig.stage->restore(a);  // no longer placed
    EXPECT_EQ(rig.stage->placed().size(), 1u);
}

// A window is already presented and its application watched. Its home differs from its frame on
// the stage, so tests can tell an inherited home from one read off the window.
struct WatchRig : Rig {
    WatchRig() {
        run(stage->layout(view(1194, 834), quality(false), false));
        presented = open(7, {2000, 1200, 600, 400});
        stage->place(presented, kHome);
        stage->watch(kApp);
    }
    static inline const Home kHome{Rect::make(100, 100, 600, 400), 0};
    // Stands for no window until the constructor opens the real one.
    AXWindow presented{nullptr, 0, 0};
};

TEST(StageWatch, ANewStandardWindowFollowsOntoTheStage) {
    WatchRig rig;
    auto added = rig.open(8, {300, 200, 500, 300});
    // Following runs as queued work, so nothing has happened to the new window until this returns.
    rig.drain();
    ASSERT_EQ(rig.stage->placed().size(), 2u);
    EXPECT_EQ(rig.stage->placed().back().window, added);
    // The home is the frame the window opened with, taken before it was moved onto the stage.
    EXPECT_EQ(rig.stage->placed().back().home, (Home{Rect::make(300, 200, 500, 300), 0}));
    EXPECT_EQ(rig.stage->homes().at(8), rig.stage->placed().back().home);
    EXPECT_EQ(added.frame(), rig.stage->windowArea);
    EXPECT_EQ(rig.stage->currentWindow(), added);
    EXPECT_EQ(rig.system->activeWindow(), 8u);
}

TEST(StageWatch, AReplacementInheritsTheHomeOfTheWindowItReplaced) {
    WatchRig rig;
    // Closing and opening both happen before the queue runs, so the watcher handles them as one
    // replacement.
    rig.system->close(7);
    auto replacement = rig.open(9, {2050, 1250, 600, 400});  // opened where the old one was
    rig.drain();
    ASSERT_EQ(rig.stage->placed().size(), 1u);
    EXPECT_EQ(rig.stage->placed().front().window, replacement);
    // The new window opened on the stage, so its own frame would be useless as a home; it takes
    // over the one from outside the stage.
    EXPECT_EQ(rig.stage->placed().front().home, WatchRig::kHome);
    EXPECT_EQ(rig.stage->currentWindow(), replacement);
}

TEST(StageWatch, DialogsOtherApplicationsAndUnwatchedWindowsStay) {
    const struct Case {
        const char* name;
        std::int32_t pid;
        platform::WindowType type;
        bool watchOther;
    } cases[] = {
        {"dialog", kApp, platform::WindowType::dialog, false},
        {"another application", 5151, platform::WindowType::normal, false},
        {"watching another application since", kApp, platform::WindowType::normal, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WatchRig rig;
        // Another application presented while the new window's wait runs.
        if (c.watchOther) rig.clock->onSleep = [&] { rig.stage->watch(6060); };
        auto other = rig.open(8, {300, 200, 500, 300}, c.pid, c.type);
        rig.drain();
        EXPECT_EQ(rig.stage->placed().size(), 1u);
        EXPECT_EQ(other.frame(), Rect::make(300, 200, 500, 300));
    }
}

TEST(StageWatch, WatchingTheSameApplicationKeepsItsWatcher) {
    WatchRig rig;
    // A repeated call for the same application must neither drop the watcher nor add a second: the
    // new window below is placed once.
    rig.stage->watch(kApp);
    EXPECT_EQ(rig.stage->watchedPid(), kApp);
    rig.open(8, {300, 200, 500, 300});
    rig.drain();
    EXPECT_EQ(rig.stage->placed().size(), 2u);
    rig.stage->watch(5151);
    EXPECT_EQ(rig.stage->watchedPid(), 5151);
}

// Trace lines need a process of their own: tracing is decided once per process.
TEST(StageFitTrace, AFitTracesEachTryAndANewWindowItsArrival) {
    test::ChildOptions options;
    options.env = {{"ORVO_TRACE", "1"}};
    // The prefix DISABLED_ keeps the child test out of ordinary runs; it is run here by name, with
    // tracing switched on in its environment.
    auto result = test::runTestInChild("DISABLED_StageFitTraceChild.FitAndFollow", std::move(options));
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    std::vector<std::string> traces;
    // Each line is cut at its newline. If the last one has none, the cut reaches the end of the
    // text and the next search finds nothing, which ends the loop.
    for (std::size_t at = 0; (at = result.err.find("[trace] ", at)) != std::string::npos;) {
        const auto end = result.err.find('\n', at);
        traces.push_back(result.err.substr(at, end - at));
        at = end;
    }
    // The area starts at 1080 + 30 = 1110, below the band. Window 9 is held in place, so it shows
    // the first try and the single correction, both without effect.
    const std::vector<std::string> expected = {
        "[trace] fit w7 into (1920, 1110, 1194, 834), got (1920, 1110, 1194, 834) (try 1)",
        "[trace] fit w8 into (1920, 1110, 1194, 834), got (1920, 1110, 1194, 834) (try 1)",
        "[trace] new window w8 moved onto the stage",
        "[trace] fit w9 into (1920, 1110, 1194, 834), got (100, 100, 600, 400) (try 1)",
        "[trace] fit w9 into (1920, 1110, 1194, 834), got (100, 100, 600, 400) (try 2)",
    };
    EXPECT_EQ(traces, expected) << result.err;
}

// The order of the steps is the order of the expected lines: the presented window, a new one that
// follows, then one that cannot move.
TEST(DISABLED_StageFitTraceChild, FitAndFollow) {
    WatchRig rig;
    rig.run(rig.stage->fit(rig.presented));
    rig.open(8, {300, 200, 500, 300});
    rig.drain();
    // Window 9 belongs to another application, so the watcher leaves it alone and its two lines
    // come from this fit.
    rig.run(rig.stage->fit(rig.open(9, {100, 100, 600, 400}, 5151, platform::WindowType::normal, true)));
}

}  // namespace
}  // namespace orvo
