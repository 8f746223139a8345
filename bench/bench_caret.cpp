// The caret locator against a bare AT-SPI round trip on the same focused entry: a GTK
// entry under Xvfb and openbox with an accessibility bus of its own. The locator's cost
// beyond the round trip is the search for the active window and the focused element.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include <atspi/atspi.h>

#include "hostkit/input/accessibility_caret_locator.h"
#include "platform/linux/atspi_tree.h"
#include "support/window_manager_fixture.h"
#include "support/session_bus_fixture.h"
#include "support/spawned_process.h"
#include "support/xvfb_fixture.h"

namespace {

using namespace std::chrono_literals;

struct Desktop {
    orvo::test::XvfbServer xvfb{"1280x800x24"};
    orvo::test::WindowManager openbox{xvfb};
    orvo::test::SessionBus bus{xvfb.display()};
    std::unique_ptr<orvo::test::SpawnedProcess> entry;
    std::shared_ptr<orvo::platform::AtspiTree> tree;
    std::unique_ptr<orvo::AccessibilityCaretLocator> locator;

    Desktop() {
        setenv("DISPLAY", xvfb.display().c_str(), 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
        auto options = bus.clientOptions();
        options.discardErrors = true;
        entry = std::make_unique<orvo::test::SpawnedProcess>(
            std::vector<std::string>{"yad", "--entry", "--title=caret bench", "--width=400"}, options);
        auto activate = bus.clientOptions();
        activate.captureOutput = true;
        orvo::test::runProgram({"xdotool", "search", "--sync", "--onlyvisible", "--name", "caret bench",
                                "windowactivate", "--sync"},
                               activate, 20s);
        xvfb.run({"xdotool", "type", "hello"});
        tree = std::make_shared<orvo::platform::AtspiTree>();
        locator = std::make_unique<orvo::AccessibilityCaretLocator>(tree, [] { return orvo::Point{}; });
        // Until the entry's accessibility answers.
        for (int i = 0; i < 100 && !locator->caretRect(); ++i) std::this_thread::sleep_for(100ms);
    }
};

Desktop& desktop() {
    static Desktop d;
    return d;
}

void BM_CaretRect(benchmark::State& state) {
    auto& d = desktop();
    for (auto _ : state) {
        auto rect = d.locator->caretRect();
        if (!rect) state.SkipWithError("no caret");
        benchmark::DoNotOptimize(rect);
    }
}
BENCHMARK(BM_CaretRect)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(200);

// One call into the entry, timed on the tree's own thread once the element is found.
void BM_BareRoundTrip(benchmark::State& state) {
    auto& d = desktop();
    for (auto _ : state) {
        std::chrono::steady_clock::duration took{};
        auto rect = d.tree->withFocusedElement(
            [&](const orvo::platform::FocusedElement* e) -> std::optional<orvo::Rect> {
                if (!e) return std::nullopt;
                const auto start = std::chrono::steady_clock::now();
                auto r = e->boundsForRange({5, 0});
                took = std::chrono::steady_clock::now() - start;
                return r;
            },
            2s);
        if (!rect) state.SkipWithError("no caret");
        state.SetIterationTime(std::chrono::duration<double>(took).count());
    }
}
BENCHMARK(BM_BareRoundTrip)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(200);

}  // namespace
