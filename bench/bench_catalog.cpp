// The application catalog's costs, each against its floor measured in the same run:
// - a refresh with 50 windows (Xvfb + openbox) against one bare GetProperty round trip
//   per window;
// - the installed-applications scan of 500 desktop entries against reading the same files;
// - an icon (find, decode, fit, encode) against decoding its source alone.
#include <benchmark/benchmark.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "hostkit/apps/desktop_app_catalog.h"
#include "platform/linux/x11_applications.h"
#include "platform/linux/x11_window_system.h"
#include "support/window_manager_fixture.h"
#include "support/paths.h"
#include "support/test_windows.h"

namespace {

using namespace orvo;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Returns the mean wall time of one call in seconds: 20 calls that take 0.1 s together give 0.005.
// Dividing by `repeats` means it must be above zero.
double secondsOf(const std::function<void()>& work, int repeats) {
    const auto start = Clock::now();
    for (int i = 0; i < repeats; ++i) work();
    return std::chrono::duration<double>(Clock::now() - start).count() / repeats;
}

// Only `dataDirs` is set, so the lookups run on the test data's three trees; the other fields keep
// their defaults.
platform::XdgLocations testTree() {
    const auto root = test::testdataDir() / "xdg";
    platform::XdgLocations l;
    l.dataDirs = {root / "home", root / "system", root / "other"};
    return l;
}

// Servers, windows and the connection are set up before the loop, so neither timing includes them.
// Results go out through the counters, because the benchmark's own time covers the refreshes and
// the bare round trips together.
void BM_RefreshWith50Windows(benchmark::State& state) {
    test::XvfbServer xvfb;
    xvfb.setMonitors({{"phys0", 0, 0, 1920, 1080, true}});
    test::WindowManager openbox(xvfb);
    test::TestWindows helper(xvfb);
    for (int i = 0; i < 50; ++i) helper.open("w" + std::to_string(i), "size 300x200");
    auto x11 = platform::X11Connection::open(xvfb.display());
    auto windows = std::make_shared<platform::X11WindowSystem>(x11);
    platform::X11Applications apps(windows, testTree());
    // Taken once the windows are open, so the floor asks about the same desktop that the refresh
    // lists.
    const auto ids = windows->stacking();
    // Looked up ahead of the loop to keep the atom's own request out of the floor.
    const xcb_atom_t name = x11->atom("_NET_WM_NAME");

    double refresh = 0, floor = 0;
    std::size_t listed = 0;
    for (auto _ : state) {
        // Counts the windows of the first entry alone; `at(0)` throws if the catalog comes back
        // empty.
        refresh = secondsOf([&] { listed = DesktopAppCatalog::assemble(*windows, apps, 0).at(0).windows.size(); }, 20);
        floor = secondsOf(
            [&] {
                // Each reply is awaited before the next request goes out, so the round trips add
                // up instead of overlapping: 50 ids cost 50 waits. A window that has gone gives a
                // null reply, which `free` accepts. The length 256 is in 32-bit units, so at most
                // 1024 bytes of a title are fetched.
                for (auto id : ids)
                    free(xcb_get_property_reply(
                        x11->raw(), xcb_get_property(x11->raw(), 0, id, name, XCB_ATOM_ANY, 0, 256), nullptr));
            },
            20);
    }
    state.counters["windows"] = static_cast<double>(listed);
    state.counters["refresh_ms"] = refresh * 1e3;
    state.counters["round_trips_ms"] = floor * 1e3;
    state.counters["refresh_per_round_trips"] = refresh / floor;
}
// One iteration is enough since `secondsOf` repeats the work itself; further ones would overwrite
// the figures, not average them.
BENCHMARK(BM_RefreshWith50Windows)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_InstalledScan(benchmark::State& state) {
    const auto root = test::freshTempDir("bench-catalog");
    const auto folder = root / "applications";
    fs::create_directories(folder / "sub");
    for (int i = 0; i < 500; ++i) {
        // Every fifth file goes to `sub`, giving 100 there and 400 directly in `applications`. The
        // stream is a temporary, so each file is flushed and closed before the next one starts.
        std::ofstream(folder / (i % 5 == 0 ? "sub" : ".") / ("app" + std::to_string(i) + ".desktop"))
            << "[Desktop Entry]\nType=Application\nName=Application " << i << "\nName[de]=Anwendung " << i
            << "\nComment=Does things\nExec=app" << i << " %U\nIcon=app" << i
            << "\nCategories=Utility;\nStartupWMClass=App" << i << "\n";
    }
    platform::XdgLocations locations;
    // The data directory is the parent of `applications`, not that folder itself.
    locations.dataDirs = {root};
    platform::X11Applications apps(nullptr, locations);

    double scan = 0, read = 0;
    std::size_t found = 0;
    for (auto _ : state) {
        scan = secondsOf([&] { found = apps.installed().size(); }, 10);
        read = secondsOf(
            [&] {
                std::size_t bytes = 0;
                for (auto& e : fs::recursive_directory_iterator(folder)) {
                    // The recursive walk also yields the directory `sub`, which has no content to
                    // read.
                    if (!e.is_regular_file()) continue;
                    std::ifstream in(e.path(), std::ios::binary);
                    bytes += std::string(std::istreambuf_iterator<char>(in), {}).size();
                }
                benchmark::DoNotOptimize(bytes);
            },
            10);
    }
    // Shows whether the scan found all 500 entries; a lower number would make the ratio
    // meaningless.
    state.counters["entries"] = static_cast<double>(found);
    state.counters["scan_ms"] = scan * 1e3;
    state.counters["read_ms"] = read * 1e3;
    state.counters["scan_per_read"] = scan / read;
    fs::remove_all(root);
}
BENCHMARK(BM_InstalledScan)->Iterations(1)->Unit(benchmark::kMillisecond);

// `id` and `source` have to name the same picture, or the ratio compares unrelated work.
void BM_Icon(benchmark::State& state, const char* id, const char* source) {
    platform::X11Applications apps(nullptr, testTree());
    const auto file = test::testdataDir() / "xdg" / source;
    double icon = 0, decode = 0;
    for (auto _ : state) {
        icon = secondsOf([&] { benchmark::DoNotOptimize(apps.iconPNG(id, 128)); }, 50);
        decode = secondsOf(
            [&] {
                // Decodes at the file's own size, without fitting to 128 or encoding. Releasing
                // the pixbuf is part of the timed work and keeps 50 repeats from piling up memory.
                GdkPixbuf* p = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
                if (p) g_object_unref(p);
            },
            50);
    }
    state.counters["icon_ms"] = icon * 1e3;
    state.counters["decode_ms"] = decode * 1e3;
    state.counters["icon_per_decode"] = icon / decode;
}
BENCHMARK_CAPTURE(BM_Icon, png, "png-icon", "system/icons/hicolor/128x128/apps/orvo-png.png")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
// The scalable source has to be rasterised, so its decoding floor differs in kind from the PNG's.
BENCHMARK_CAPTURE(BM_Icon, svg, "svg-icon", "system/icons/hicolor/scalable/apps/orvo-svg.svg")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
