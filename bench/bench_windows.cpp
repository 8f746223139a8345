// How long a window takes to settle where setFrame asked, under Xvfb and openbox: the
// time from the request to the first read-back equal to it, over 200 moves. Reported
// against one frame at 60 Hz and against a bare X round trip measured in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "hostkit/stage/window_access.h"
#include "platform/linux/linux_desktop.h"
#include "platform/linux/x11_display_list.h"
#include "platform/linux/x11_window_system.h"
#include "support/window_manager_fixture.h"
#include "support/test_windows.h"
#include "bench_stats.h"

namespace {

using namespace orvo;
using bench::percentile;
using Clock = std::chrono::steady_clock;

// Allows 2 pixels on each of the four values: an x of 102 matches 100, 103 does not.
bool equal(const Rect& a, const Rect& b) {
    return std::abs(a.minX() - b.minX()) <= 2 && std::abs(a.minY() - b.minY()) <= 2 &&
           std::abs(a.width() - b.width()) <= 2 && std::abs(a.height() - b.height()) <= 2;
}

void BM_SetFrameSettles(benchmark::State& state) {
    test::XvfbServer xvfb;
    xvfb.setMonitors({{"phys0", 0, 0, 1920, 1080, true}});
    // The window manager is running before the helper opens its window, so the window is managed
    // from the start.
    test::WindowManager openbox(xvfb);
    test::TestWindows helper(xvfb);
    const auto id = helper.open("main", "size 600x400");
    auto x11 = platform::X11Connection::open(xvfb.display());
    auto access = std::make_shared<WindowAccess>(std::make_shared<platform::X11WindowSystem>(x11),
                                                 std::make_shared<platform::LinuxDesktopAccess>(x11),
                                                 std::make_shared<platform::X11DisplayList>(x11));
    AXWindow window(access, id, helper.pid());

    std::vector<double> settle, roundTrip;
    for (auto _ : state) {
        for (int i = 0; i < 200; ++i) {
            // x alternates between 100 and 400, so from the second move on the previous frame lies
            // far outside the tolerance and a stale read-back cannot pass as settled.
            const Rect target = Rect::make(100 + (i % 2) * 300, 100 + (i % 3) * 100, 600 + (i % 2) * 100, 400);
            const auto start = Clock::now();
            window.setFrame(target);
            // A window that never arrives ends the wait after 5 s and enters the samples as about
            // 5000 ms, raising the upper percentiles instead of hanging the run.
            const auto limit = start + std::chrono::seconds(5);
            // Polls without sleeping, so the resolution is the cost of one frame() call. An empty
            // frame just means another try.
            while (Clock::now() < limit) {
                auto frame = window.frame();
                if (frame && equal(*frame, target)) break;
            }
            settle.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());

            const auto before = Clock::now();
            // A small request that has to wait for the server's reply, on the same connection the
            // window access uses. xcb hands over the reply as malloc'd memory, hence the free.
            free(xcb_get_input_focus_reply(x11->raw(), xcb_get_input_focus(x11->raw()), nullptr));
            roundTrip.push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count());
        }
    }
    const double frameMs = 1000.0 / 60.0;
    // Of 200 sorted samples these are the 100th and the 198th.
    const double p50 = percentile(settle, 0.5), p99 = percentile(settle, 0.99);
    const double trip = percentile(roundTrip, 0.5);
    state.counters["p50_ms"] = p50;
    state.counters["p99_ms"] = p99;
    state.counters["p50_per_frame60"] = p50 / frameMs;
    state.counters["p99_per_frame60"] = p99 / frameMs;
    state.counters["p50_per_round_trip"] = p50 / trip;
}
// One iteration already makes all 200 moves, and the percentiles come from those.
BENCHMARK(BM_SetFrameSettles)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
