// How long fitting a real window into the stage's window area takes under Xvfb and
// openbox: a window that takes the area's size (one settle) and a fixed-size one that
// needs both tries (two settles). Reported against the fit's budget of two full
// settles (24 waits of 50 ms). Then what a tablet asking for an application waits for:
// the window layout and the presentation of a running application's window, against the
// same budget; and sending it home, against the trip's budget of all its checks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "hostkit/stage/live_stage_controller.h"
#include "support/window_manager_fixture.h"
#include "support/paths.h"
#include "support/test_windows.h"
#include "support/x11_stage.h"
#include "bench_stats.h"

namespace {

using namespace orvo;
using bench::percentile;
using Clock = std::chrono::steady_clock;

// One X display with openbox and one monitor, and a live stage presenting applications
// from tests/data/stage/xdg.
struct StageBench {
    static test::X11StageOptions options() {
        test::X11StageOptions o;
        platform::XdgLocations locations;
        locations.dataDirs = {test::testdataDir() / "stage" / "xdg"};
        o.applications = locations;
        return o;
    }
    static std::unique_ptr<test::XvfbServer> oneMonitor() {
        auto xvfb = std::make_unique<test::XvfbServer>();
        xvfb->setMonitors({{"phys0", 0, 0, 1920, 1080, true}});
        return xvfb;
    }

    std::unique_ptr<test::XvfbServer> xvfb = oneMonitor();
    test::WindowManager openbox{*xvfb};
    test::X11Stage rig{*xvfb, options()};
};

double millisSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void fitWindows(benchmark::State& state, const char* options) {
    StageBench bench;
    auto& rig = bench.rig;
    auto& stage = rig.stage;
    rig.run(stage->layout(Viewport{1194, 834, 2}, Quality::balanced, false));
    test::TestWindows helper(*bench.xvfb);
    AXWindow window(rig.access, helper.open("main", options), helper.pid());

    std::vector<double> fits;
    for (auto _ : state) {
        for (int i = 0; i < 20; ++i) {
            window.setFrame(Rect::make(100 + (i % 2) * 200, 100, 400, 300));  // away from the stage first
            rig.run(stage->settledFrame(window, Rect::make(100 + (i % 2) * 200, 100, 400, 300)));
            const auto start = Clock::now();
            rig.run(stage->fit(window));
            fits.push_back(millisSince(start));
        }
    }
    const double budget = 2.0 * rig.timings.settleWaits *
                          std::chrono::duration<double, std::milli>(rig.timings.settleWait).count();
    state.counters["p50_ms"] = percentile(fits, 0.5);
    state.counters["p99_ms"] = percentile(fits, 0.99);
    state.counters["p50_per_budget"] = percentile(fits, 0.5) / budget;
    state.counters["p99_per_budget"] = percentile(fits, 0.99) / budget;
}

// The session's steps for an application source (layout, then present), and the trip home
// that a desktop source or the session's end makes.
void BM_PresentAndSendHome(benchmark::State& state) {
    StageBench bench;
    auto& rig = bench.rig;
    auto& stage = rig.stage;
    test::TestWindows helper(*bench.xvfb);
    const std::uint32_t id = helper.open("main", "size 500x400 at 100,100 class orvo-notes OrvoNotes");

    std::vector<double> presents, trips;
    for (auto _ : state) {
        for (int i = 0; i < 20; ++i) {
            auto start = Clock::now();
            rig.run(stage->layout(Viewport{1180, 820, 2}, Quality::balanced, false));
            auto shown = rig.run(stage->present("org.orvo.PresentNotes", id));
            presents.push_back(millisSince(start));
            if (shown.note) state.SkipWithError("the window was not presented");
            start = Clock::now();
            rig.run(stage->sendAllHome());
            trips.push_back(millisSince(start));
        }
    }
    const auto& timings = rig.timings;
    const double fitBudget = 2.0 * timings.settleWaits *
                             std::chrono::duration<double, std::milli>(timings.settleWait).count();
    const double tripBudget =
        timings.homeChecks * std::chrono::duration<double, std::milli>(timings.homeCheck).count();
    state.counters["present_p50_ms"] = percentile(presents, 0.5);
    state.counters["present_p99_ms"] = percentile(presents, 0.99);
    state.counters["present_p50_per_budget"] = percentile(presents, 0.5) / fitBudget;
    state.counters["present_p99_per_budget"] = percentile(presents, 0.99) / fitBudget;
    state.counters["home_p50_ms"] = percentile(trips, 0.5);
    state.counters["home_p99_ms"] = percentile(trips, 0.99);
    state.counters["home_p50_per_budget"] = percentile(trips, 0.5) / tripBudget;
    state.counters["home_p99_per_budget"] = percentile(trips, 0.99) / tripBudget;
}

void BM_FitAcceptingWindow(benchmark::State& state) { fitWindows(state, "size 400x300"); }
void BM_FitFixedWindow(benchmark::State& state) { fitWindows(state, "fixed 400x300"); }
BENCHMARK(BM_FitAcceptingWindow)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FitFixedWindow)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PresentAndSendHome)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
