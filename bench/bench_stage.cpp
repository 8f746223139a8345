// How long fitting a real window into the stage's window area takes under Xvfb and
// openbox: a window that takes the area's size (one settle) and a fixed-size one that
// needs both tries (two settles). Reported against the fit's budget of two full
// settles (24 waits of 50 ms). Then what a tablet asking for an application waits for:
// the window layout and the presentation of a running application's window, against the
// same budget; and sending it home, against the trip's budget of all its checks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "hostkit/core/executor.h"
#include "hostkit/stage/live_stage_controller.h"
#include "platform/linux/linux_desktop.h"
#include "platform/linux/x11_applications.h"
#include "platform/linux/x11_display_list.h"
#include "platform/linux/x11_virtual_monitors.h"
#include "platform/linux/x11_window_system.h"
#include "support/openbox_fixture.h"
#include "support/paths.h"
#include "support/test_windows.h"

namespace {

using namespace orvo;
using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

template <typename T>
T runOn(MainExecutor& main, asio::awaitable<T> work) {
    return asio::co_spawn(main.executor(), std::move(work), asio::use_future).get();
}

// One X display with openbox and one monitor, and a live stage on a main executor of its
// own, presenting applications from tests/data/stage/xdg.
struct StageBench {
    StageBench() {
        ::setenv("ORVO_HOST_DATA", (test::freshTempDir("bench-stage") / "data").c_str(), 1);
        xvfb.setMonitors({{"phys0", 0, 0, 1920, 1080, true}});
        platform::XdgLocations locations;
        locations.dataDirs = {test::testdataDir() / "stage" / "xdg"};
        auto applications = std::make_shared<platform::X11Applications>(system, locations);
        main.start();
        stage = LiveStageController::make(StageControllerParts{main.executor(), monitors, list, access, nullptr,
                                                               std::make_shared<MonotonicClock>(), applications},
                                          timings);
    }
    ~StageBench() {
        runOn(main, stage->remove());
        main.stop();
        main.join();
    }

    test::XvfbServer xvfb;
    test::OpenboxWindowManager openbox{xvfb};
    std::shared_ptr<platform::X11Connection> x11 = platform::X11Connection::open(xvfb.display());
    std::shared_ptr<platform::X11DisplayList> list = std::make_shared<platform::X11DisplayList>(x11);
    std::shared_ptr<platform::X11VirtualMonitors> monitors =
        std::make_shared<platform::X11VirtualMonitors>(x11, std::vector<std::string>{"ORW-0001", "ORW-0002"});
    std::shared_ptr<platform::X11WindowSystem> system = std::make_shared<platform::X11WindowSystem>(x11);
    std::shared_ptr<WindowAccess> access =
        std::make_shared<WindowAccess>(system, std::make_shared<platform::LinuxDesktopAccess>(x11), list);
    const StageControllerTimings timings;
    MainExecutor main;
    std::shared_ptr<LiveStageController> stage;
};

double millisSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void fitWindows(benchmark::State& state, const char* options) {
    StageBench bench;
    auto& stage = bench.stage;
    runOn(bench.main, stage->layout(Viewport{1194, 834, 2}, Quality::balanced, false));
    test::TestWindows helper(bench.xvfb);
    AXWindow window(bench.access, helper.open("main", options), helper.pid());

    std::vector<double> fits;
    for (auto _ : state) {
        for (int i = 0; i < 20; ++i) {
            window.setFrame(Rect::make(100 + (i % 2) * 200, 100, 400, 300));  // away from the stage first
            runOn(bench.main, stage->settledFrame(window, Rect::make(100 + (i % 2) * 200, 100, 400, 300)));
            const auto start = Clock::now();
            runOn(bench.main, stage->fit(window));
            fits.push_back(millisSince(start));
        }
    }
    const double budget = 2.0 * bench.timings.settleWaits *
                          std::chrono::duration<double, std::milli>(bench.timings.settleWait).count();
    state.counters["p50_ms"] = percentile(fits, 0.5);
    state.counters["p99_ms"] = percentile(fits, 0.99);
    state.counters["p50_per_budget"] = percentile(fits, 0.5) / budget;
    state.counters["p99_per_budget"] = percentile(fits, 0.99) / budget;
}

// The session's steps for an application source (layout, then present), and the trip home
// that a desktop source or the session's end makes.
void BM_PresentAndSendHome(benchmark::State& state) {
    StageBench bench;
    auto& stage = bench.stage;
    test::TestWindows helper(bench.xvfb);
    const std::uint32_t id = helper.open("main", "size 500x400 at 100,100 class orvo-notes OrvoNotes");

    std::vector<double> presents, trips;
    for (auto _ : state) {
        for (int i = 0; i < 20; ++i) {
            auto start = Clock::now();
            runOn(bench.main, stage->layout(Viewport{1180, 820, 2}, Quality::balanced, false));
            auto shown = runOn(bench.main, stage->present("org.orvo.PresentNotes", id));
            presents.push_back(millisSince(start));
            if (shown.note) state.SkipWithError("the window was not presented");
            start = Clock::now();
            runOn(bench.main, stage->sendAllHome());
            trips.push_back(millisSince(start));
        }
    }
    const auto& timings = bench.timings;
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
