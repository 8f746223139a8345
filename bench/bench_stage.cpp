// How long fitting a real window into the stage's window area takes under Xvfb and
// openbox: a window that takes the area's size (one settle) and a fixed-size one that
// needs both tries (two settles). Reported against the fit's budget of two full
// settles (24 waits of 50 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "hostkit/core/executor.h"
#include "hostkit/stage/live_stage_controller.h"
#include "platform/linux/linux_desktop.h"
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

void fitWindows(benchmark::State& state, const char* options) {
    ::setenv("ORVO_HOST_DATA", (test::freshTempDir("bench-stage") / "data").c_str(), 1);
    test::XvfbServer xvfb;
    xvfb.setMonitors({{"phys0", 0, 0, 1920, 1080, true}});
    test::OpenboxWindowManager openbox(xvfb);
    auto x11 = platform::X11Connection::open(xvfb.display());
    auto list = std::make_shared<platform::X11DisplayList>(x11);
    auto monitors =
        std::make_shared<platform::X11VirtualMonitors>(x11, std::vector<std::string>{"ORW-0001", "ORW-0002"});
    auto access = std::make_shared<WindowAccess>(std::make_shared<platform::X11WindowSystem>(x11),
                                                 std::make_shared<platform::LinuxDesktopAccess>(x11), list);
    MainExecutor main;
    main.start();
    const StageControllerTimings timings;
    auto stage = LiveStageController::make(StageControllerParts{main.executor(), monitors, list, access, nullptr},
                                           timings);
    runOn(main, stage->layout(Viewport{1194, 834, 2}, Quality::balanced, false));
    test::TestWindows helper(xvfb);
    AXWindow window(access, helper.open("main", options), helper.pid());

    std::vector<double> fits;
    for (auto _ : state) {
        for (int i = 0; i < 20; ++i) {
            window.setFrame(Rect::make(100 + (i % 2) * 200, 100, 400, 300));  // away from the stage first
            runOn(main, stage->settledFrame(window, Rect::make(100 + (i % 2) * 200, 100, 400, 300)));
            const auto start = Clock::now();
            runOn(main, stage->fit(window));
            fits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
    }
    const double budget = 2.0 * timings.settleWaits *
                          std::chrono::duration<double, std::milli>(timings.settleWait).count();
    state.counters["p50_ms"] = percentile(fits, 0.5);
    state.counters["p99_ms"] = percentile(fits, 0.99);
    state.counters["p50_per_budget"] = percentile(fits, 0.5) / budget;
    state.counters["p99_per_budget"] = percentile(fits, 0.99) / budget;
    runOn(main, stage->remove());
    main.stop();
    main.join();
}

void BM_FitAcceptingWindow(benchmark::State& state) { fitWindows(state, "size 400x300"); }
void BM_FitFixedWindow(benchmark::State& state) { fitWindows(state, "fixed 400x300"); }
BENCHMARK(BM_FitAcceptingWindow)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FitFixedWindow)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
