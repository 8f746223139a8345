// Desktop entries and icons by the rules desktops use: OnlyShowIn / NotShowIn against the
// current desktop, TryExec, icon themes with their parents and sizes, and which entry a
// window belongs to — from trees in tests/data.
#include "platform/linux/xdg_desktop_entries.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/linux/x11_applications.h"
#include "platform/memory/memory_window_system.h"
#include "support/paths.h"
#include "support/spawned_process.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path xdgData() { return test::testdataDir() / "xdg"; }

TEST(DesktopEntries, ShownByTheCurrentDesktopAndTryExec) {
    struct Case {
        std::vector<std::string> desktops;
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        {{}, {"not-gnome", "try-present"}},
        {{"GNOME"}, {"try-present"}},
        {{"XFCE"}, {"not-gnome", "only-xfce", "try-present"}},
        // The first desktop either list names decides.
        {{"KDE", "XFCE"}, {"both-lists", "not-gnome", "only-xfce", "try-present"}},
        {{"XFCE", "KDE"}, {"not-gnome", "only-xfce", "try-present"}},
        {{"ubuntu", "GNOME"}, {"try-present"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.desktops));
        platform::XdgLocations l;
        l.dataDirs = {xdgData() / "desktops"};
        l.currentDesktops = c.desktops;
        std::vector<std::string> shown;
        for (const auto& [id, entry] : platform::scanDesktopEntries(l))
            if (entry.shown) shown.push_back(id);
        EXPECT_EQ(shown, c.shown);
    }
}

TEST(IconThemes, TheThemeThenWhatItInheritsThenHicolorAtTheNearestSizeAtOrAbove) {
    platform::XdgLocations l;
    l.dataDirs = {xdgData() / "themes", xdgData() / "system"};
    l.iconTheme = "orvo-theme";
    const fs::path icons = xdgData() / "themes" / "icons";
    struct Case {
        std::string icon;
        std::optional<fs::path> found;
    };
    const Case cases[] = {
        {"many-sizes", icons / "orvo-theme/256x256/apps/many-sizes.png"},
        {"small-only", icons / "orvo-theme/96x96/apps/small-only.png"},
        {"scalable-too", icons / "orvo-theme/scalable/apps/scalable-too.svg"},
        // Only the inherited theme has it, in folders of other contexts and small sizes.
        {"legacy-only", icons / "orvo-base/48x48/legacy/legacy-only.png"},
        {"both", icons / "orvo-theme/48x48/apps/both.png"},
        {"hicolor-only", icons / "hicolor/128x128/apps/hicolor-only.png"},
        // A folder index.theme does not list is not looked in.
        {"unlisted", std::nullopt},
        {"orvo-xpm", xdgData() / "system/pixmaps/orvo-xpm.xpm"},
        {"../orvo-theme/48x48/apps/both", std::nullopt},
        {"nothing-at-all", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.icon);
        EXPECT_EQ(platform::findIcon(l, c.icon), c.found);
    }
    // Without a theme of its own: hicolor, then pixmaps.
    l.iconTheme.clear();
    EXPECT_EQ(platform::findIcon(l, "hicolor-only"), icons / "hicolor/128x128/apps/hicolor-only.png");
    EXPECT_EQ(platform::findIcon(l, "legacy-only"), std::nullopt);
}

// Which entry a window belongs to, by every key; the catalog and the presenter both ask this.
TEST(WindowsAndEntries, AWindowIsItsEntrysWhicheverKeyMatches) {
    platform::XdgLocations l;
    l.dataDirs = {xdgData() / "system"};
    auto windows = std::make_shared<platform::MemoryWindowSystem>();
    platform::X11Applications apps(windows, l);
    test::SpawnedProcess napper({"sleep", "7200"});
    const auto window = [](std::int32_t pid, std::string appId, std::string instance, std::string cls) {
        platform::WindowDescription w;
        w.pid = pid;
        w.applicationId = std::move(appId);
        w.classInstance = std::move(instance);
        w.className = std::move(cls);
        return w;
    };
    struct Case {
        std::string name;
        platform::WindowDescription window;
        std::optional<std::string> id;
    };
    const Case cases[] = {
        {"GTK id that is an entry", window(0, "editor", "ed", "Ed"), "editor"},
        {"GTK id other than the entry's id", window(0, "org.gtk.WidgetFactory", "gtk3-widget-factory", "Gtk3-widget-factory"),
         "gtk3-widget-factory"},
        {"StartupWMClass", window(0, "", "xterm", "XTerm"), "terminal"},
        {"the command line", window(napper.pid(), "", "", ""), "napper"},
        {"no entry: the GTK id", window(0, "org.example.Nothing", "nothing", "Nothing"), "org.example.Nothing"},
        {"no entry: the class hint", window(0, "", "Foo", "Bar"), "foo"},
        {"the host's own window", window(static_cast<std::int32_t>(::getpid()), "", "orvo-window-host", "Orvo"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(apps.identify(c.window), c.id);
    }
}

}  // namespace
}  // namespace orvo
