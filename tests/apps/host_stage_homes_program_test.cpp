// Every window the stage takes comes home as it was, under each window manager the stage
// is tested with: the host program on Xvfb with one physical monitor, real X clients and
// desktop entries of tests/data/stage/xdg, and a tablet that comes, asks for a window and
// leaves. For every row the frame, _NET_WM_DESKTOP, _NET_WM_STATE and the monitor list
// after the tablet left equal those before it came.
//
// xfwm4 keeps windows on the monitors GDK reports, and GDK leaves out monitors without a
// connected output, such as the stage on Xvfb: under xfwm4 a window cannot reach the
// stage, so only its way home is checked there.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include "platform/linux/x11_display_list.h"
#include "platform/linux/x11_window_system.h"
#include "platform/virtual_display_identity.h"
#include "protocol/secure/identity.h"
#include "support/engine_rig.h"
#include "support/paired_host.h"
#include "support/paths.h"
#include "support/session_bus_fixture.h"
#include "support/spawned_process.h"
#include "support/stage_program.h"
#include "support/tablet_peer.h"
#include "support/test_windows.h"
#include "support/window_manager_fixture.h"
#include "support/xvfb_fixture.h"

namespace orvo::test {
namespace {

using namespace std::chrono_literals;
using C = Control::Case;
using platform::PixelRect;
using platform::WindowDescription;

const Viewport kViewport{1180, 820, 2};
const char* const kNotes = "org.orvo.PresentNotes";
const char* const kTerm = "org.orvo.PresentTerm";
const char* const kSlow = "org.orvo.PresentSlow";
const char* const kFactory = "gtk3-widget-factory";

// What the session must give back of a window.
struct Kept {
    PixelRect frame;
    std::optional<std::uint32_t> desktop;
    bool sticky = false, hidden = false, fullscreen = false, maximized = false;

    static Kept of(const WindowDescription& d) {
        return {d.frame, d.desktop, d.sticky, d.hidden, d.fullscreen, d.maximized};
    }
    bool near(const Kept& o) const {
        auto close = [](std::int32_t a, std::int32_t b) { return std::abs(a - b) <= 4; };
        return close(frame.x, o.frame.x) && close(frame.y, o.frame.y) && close(frame.width, o.frame.width) &&
               close(frame.height, o.frame.height) && desktop == o.desktop && sticky == o.sticky &&
               hidden == o.hidden && fullscreen == o.fullscreen && maximized == o.maximized;
    }
    std::string text() const {
        return std::to_string(frame.width) + "x" + std::to_string(frame.height) + "+" + std::to_string(frame.x) +
               "+" + std::to_string(frame.y) + " desktop " + (desktop ? std::to_string(*desktop) : "-") +
               (sticky ? " sticky" : "") + (hidden ? " hidden" : "") + (fullscreen ? " fullscreen" : "") +
               (maximized ? " maximized" : "");
    }
};

// Whether a process of this X display whose command line names `marker` runs.
bool runs(const std::string& marker, const std::string& display) {
    auto read = [](const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    };
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        const std::string line = read(entry.path() / "cmdline");
        if (line.find(marker) == std::string::npos || line.find("sleep 3") == std::string::npos) continue;
        const std::string environment = '\0' + read(entry.path() / "environ");
        if (environment.find(std::string(1, '\0') + "DISPLAY=" + display + '\0') != std::string::npos) return true;
    }
    return false;
}

std::string monitorText(const std::vector<platform::Monitor>& list) {
    std::string out;
    for (const auto& m : list)
        out += m.name + " " + std::to_string(m.width) + "x" + std::to_string(m.height) + "+" + std::to_string(m.x) +
               "+" + std::to_string(m.y) + "; ";
    return out;
}

class HostStageHomes : public ::testing::TestWithParam<WindowManagerKind> {
public:  // the rows of the table reach it
    HostStageHomes()
        : dir(freshTempDir("host-stage-homes")),
          xvfb([] {
              auto x = std::make_unique<XvfbServer>();
              x->setMonitors({{"phys0", 0, 0, 1920, 1080, true}});
              return x;
          }()),
          manager(*xvfb, GetParam()),
          x11(platform::X11Connection::open(xvfb->display())),
          windows(x11),
          monitors(x11) {
        paired = std::make_unique<PairedHost>(
            *xvfb, dir,
            stageProgramEnvironment(dir));
    }
    ~HostStageHomes() override {
        paired.reset();
        std::filesystem::remove_all(dir);
    }

    bool reachesStage() const { return GetParam() != WindowManagerKind::xfwm4; }

    std::unique_ptr<TabletPeer> helloTablet() { return greetedTablet(*paired, kViewport); }
    SourceState present(TabletPeer& tablet, const Source& source) {
        tablet.send(Control::setSource(source));
        return sourceStateFor(tablet, source);
    }
    std::vector<platform::Monitor> monitorList() { return monitors.monitors(); }
    std::optional<platform::Monitor> stage() { return stageMonitor(monitors); }
    // The window as it is once `ready` has held for it over a few reads in a row (the
    // window manager has finished with it).
    Kept settled(std::uint32_t id, const std::function<bool(const WindowDescription&)>& ready) {
        std::optional<Kept> last;
        int same = 0;
        const bool ok = eventually([&] {
            auto d = windows.describe(id);
            if (!d || !ready(*d)) return (same = 0, false);
            const Kept now = Kept::of(*d);
            same = last && last->near(now) && last->frame == now.frame ? same + 1 : 0;
            last = now;
            if (same < 3) std::this_thread::sleep_for(50ms);
            return same >= 3;
        });
        if (!ok) throw std::runtime_error("window " + std::to_string(id) + " never settled: " + now(id));
        return *last;
    }
    std::string now(std::uint32_t id) {
        auto d = windows.describe(id);
        return d ? Kept::of(*d).text() : "gone";
    }
    bool comesHome(std::uint32_t id, const Kept& before) {
        return eventually([&] {
            auto d = windows.describe(id);
            return d && Kept::of(*d).near(before);
        });
    }
    bool onStage(std::uint32_t id) {
        return eventually([&] {
            auto s = stage();
            auto d = windows.describe(id);
            return s && d && d->sticky && d->frame.x >= s->x && d->frame.y >= s->y &&
                   d->frame.x + d->frame.width <= s->x + std::int32_t(s->width) &&
                   d->frame.y + d->frame.height <= s->y + std::int32_t(s->height);
        });
    }
    bool taken(std::uint32_t id) {
        return eventually([&] {
            auto d = windows.describe(id);
            return d && d->sticky;
        });
    }
    // The stage is given back its size once the windows are home.
    void expectMonitors(const std::vector<platform::Monitor>& before) {
        EXPECT_TRUE(eventually([&] { return monitorText(monitorList()) == monitorText(before); }))
            << monitorText(monitorList()) << " before: " << monitorText(before);
    }
    std::optional<std::uint32_t> windowOfClass(const std::string& className) {
        for (const auto& d : windows.windows())
            if (d.className == className) return d.id;
        return std::nullopt;
    }

    std::filesystem::path dir;
    std::unique_ptr<XvfbServer> xvfb;
    WindowManager manager;
    std::shared_ptr<platform::X11Connection> x11;
    platform::X11WindowSystem windows;
    platform::X11DisplayList monitors;
    std::unique_ptr<PairedHost> paired;
};

auto viewable = [](const WindowDescription& d) { return d.viewable; };

TEST_P(HostStageHomes, EveryWindowComesHomeAsItWasWhenTheTabletLeaves) {
    struct Row {
        const char* name;
        std::function<void(HostStageHomes&)> run;
    };
    HostStageHomes& t = *this;
    // Opens a notes window, shows it to a tablet that then leaves, and compares.
    // `during` runs while the tablet is there and gives what to check once it has left.
    using During = std::function<std::function<void()>(HostStageHomes&, TestWindows&)>;
    auto notesRow = [](std::string options, std::function<bool(const WindowDescription&)> ready,
                       During during = {}) {
        return [options, ready, during](HostStageHomes& t) {
            TestWindows notes(*t.xvfb);
            const auto id = notes.open("Row", options + " class orvo-notes OrvoNotes");
            const Kept before = t.settled(id, ready);
            const auto monitorsBefore = t.monitorList();
            auto tablet = t.helloTablet();
            const auto state = t.present(*tablet, Source::app(kNotes, id));
            EXPECT_EQ(state.title, "Row");
            if (t.reachesStage()) {
                EXPECT_FALSE(state.note) << int(*state.note);
                EXPECT_TRUE(t.onStage(id)) << t.now(id);
            }
            std::function<void()> after = during ? during(t, notes) : nullptr;
            tablet->close();
            EXPECT_TRUE(t.comesHome(id, before)) << "before " << before.text() << ", now " << t.now(id);
            t.expectMonitors(monitorsBefore);
            if (after) after();
        };
    };
    const Row rows[] = {
        {"maximized", notesRow("size 500x400 at 100,100 maximized", [](auto& d) { return d.maximized; })},
        {"minimized", notesRow("size 500x400 at 120,110 iconic", [](auto& d) { return d.hidden; })},
        {"full screen", notesRow("size 500x400 at 140,120 fullscreen", [](auto& d) { return d.fullscreen; })},
        {"home desktop hidden",
         [](HostStageHomes& t) {
             // Its application had the focus: giving it back must not fetch the window from
             // its hidden desktop.
             TestWindows notes(*t.xvfb);
             const auto front = notes.open("Front", "size 400x300 at 300,300 class orvo-notes OrvoNotes");
             const auto away = notes.open("Away", "size 500x400 at 700,300 desktop 2 class orvo-notes OrvoNotes");
             t.settled(front, viewable);
             t.windows.activate(front);
             ASSERT_TRUE(eventually([&] { return t.windows.activeWindow() == front; }));
             const Kept before = t.settled(away, [](auto& d) { return d.desktop == 2u; });
             const auto monitorsBefore = t.monitorList();
             auto tablet = t.helloTablet();
             EXPECT_EQ(t.present(*tablet, Source::app(kNotes, away)).title, "Away");
             EXPECT_TRUE(t.taken(away)) << t.now(away);
             tablet->close();
             EXPECT_TRUE(t.comesHome(away, before)) << "before " << before.text() << ", now " << t.now(away);
             // Still there once the upkeep has had its turns.
             std::this_thread::sleep_for(3s);
             EXPECT_TRUE(Kept::of(*t.windows.describe(away)).near(before)) << t.now(away);
             EXPECT_EQ(t.windows.currentDesktop(), 0u);
             t.expectMonitors(monitorsBefore);
         }},
        {"a new window opened on the stage",
         notesRow("size 500x400 at 160,130", viewable, [](HostStageHomes& t, TestWindows& notes) {
             auto s = t.stage();
             const std::string at = s ? std::to_string(s->x + 40) + "," + std::to_string(s->y + 60) : "0,0";
             const auto added = notes.open("Added", "size 400x300 at " + at + " class orvo-notes OrvoNotes");
             EXPECT_TRUE(t.taken(added)) << t.now(added);
             // Once the tablet has left, it lives on one desktop again.
             return std::function<void()>([&t, added] {
                 EXPECT_TRUE(eventually([&] {
                     auto d = t.windows.describe(added);
                     return d && !d->sticky && d->desktop && d->desktop == t.windows.currentDesktop();
                 })) << t.now(added);
             });
         })},
        {"the session ends while the application starts",
         [](HostStageHomes& t) {
             const auto monitorsBefore = t.monitorList();
             auto tablet = t.helloTablet();
             tablet->send(Control::setSource(Source::app(kSlow, std::nullopt)));
             // Launched: it takes 3 s to show its window.
             ASSERT_TRUE(eventually([&] { return runs("OrvoSlow", t.xvfb->display()); }));
             tablet->close();
             std::optional<std::uint32_t> id;
             ASSERT_TRUE(eventually([&] { return (id = t.windowOfClass("OrvoSlow")).has_value(); }));
             const Kept opened = t.settled(*id, viewable);
             // For as long as a presentation would poll, and a new window be followed.
             for (int look = 0; look < 30; ++look) {
                 std::this_thread::sleep_for(200ms);
                 auto d = t.windows.describe(*id);
                 ASSERT_TRUE(d);
                 EXPECT_FALSE(d->sticky);
                 EXPECT_TRUE(Kept::of(*d).near(opened)) << "opened " << opened.text() << ", now " << t.now(*id);
                 if (::testing::Test::HasFailure()) break;
             }
             t.expectMonitors(monitorsBefore);
             if (auto d = t.windows.describe(*id); d && d->pid > 0) ::kill(d->pid, SIGTERM);
         }},
        {"a terminal with resize increments",
         [](HostStageHomes& t) {
             auto options = t.xvfb->clientOptions();
             options.discardErrors = true;
             SpawnedProcess term({"xterm", "-geometry", "60x15+200+150", "-title", "Present Term"}, options);
             std::optional<std::uint32_t> id;
             ASSERT_TRUE(eventually([&] { return (id = t.windowOfClass("XTerm")).has_value(); }));
             const Kept before = t.settled(*id, viewable);
             const auto monitorsBefore = t.monitorList();
             auto tablet = t.helloTablet();
             const auto state = t.present(*tablet, Source::app(kTerm, std::nullopt));
             EXPECT_EQ(state.title, "Present Term");
             if (t.reachesStage()) {
                 EXPECT_FALSE(state.note) << int(*state.note);
                 EXPECT_TRUE(t.onStage(*id)) << t.now(*id);
             } else {
                 EXPECT_NE(state.note, SourceNote::windowSizeLimited);
             }
             tablet->close();
             EXPECT_TRUE(t.comesHome(*id, before)) << "before " << before.text() << ", now " << t.now(*id);
             t.expectMonitors(monitorsBefore);
         }},
        {"an entry whose id is not its GTK application id",
         [](HostStageHomes& t) {
             // Its window says org.gtk.WidgetFactory; the tablet asks for the entry's id.
             SessionBus bus(t.xvfb->display());
             auto options = bus.clientOptions();
             options.environment["NO_AT_BRIDGE"] = "1";
             options.discardErrors = true;
             SpawnedProcess factory({"gtk3-widget-factory"}, options);
             std::optional<std::uint32_t> id;
             ASSERT_TRUE(eventually([&] {
                 for (const auto& d : t.windows.windows())
                     if (d.pid == factory.pid() && d.applicationId == "org.gtk.WidgetFactory") id = d.id;
                 return id.has_value();
             }));
             // Some window managers open it on the stage, which has no tablet yet: it starts
             // on the physical monitor.
             t.windows.moveResize(*id, {200, 150, 1366, 741});
             const Kept before = t.settled(*id, [](auto& d) { return d.viewable && d.frame.x < 1920 && d.frame.y < 1080; });
             const auto monitorsBefore = t.monitorList();
             auto tablet = t.helloTablet();
             const auto state = t.present(*tablet, Source::app(kFactory, std::nullopt));
             EXPECT_NE(state.note, SourceNote::appHasNoWindow);
             EXPECT_NE(state.note, SourceNote::appNotFound);
             // Taken onto the stage (its minimum is wider than the tablet: the stage zooms out).
             if (t.reachesStage()) {
                 EXPECT_TRUE(t.taken(*id)) << t.now(*id);
             }
             tablet->close();
             EXPECT_TRUE(t.comesHome(*id, before)) << "before " << before.text() << ", now " << t.now(*id);
             t.expectMonitors(monitorsBefore);
             // The running one was found: no second one was started.
             std::size_t factories = 0;
             for (const auto& d : t.windows.windows()) factories += d.className == "Gtk3-widget-factory";
             EXPECT_EQ(factories, 1u);
         }},
        {"the host killed mid-session, then started again",
         [](HostStageHomes& t) {
             TestWindows notes(*t.xvfb);
             const auto id = notes.open("Crash", "size 500x400 at 180,140 desktop 1 class orvo-notes OrvoNotes");
             const Kept before = t.settled(id, [](auto& d) { return d.desktop == 1u; });
             const auto monitorsBefore = t.monitorList();
             auto tablet = t.helloTablet();
             EXPECT_EQ(t.present(*tablet, Source::app(kNotes, id)).title, "Crash");
             EXPECT_TRUE(t.taken(id)) << t.now(id);
             t.paired->crashAndRestart();
             tablet->close();
             EXPECT_TRUE(t.comesHome(id, before)) << "before " << before.text() << ", now " << t.now(id);
             t.expectMonitors(monitorsBefore);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        row.run(t);
    }
    EXPECT_EQ(paired->host().stop(5s), 0);
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, HostStageHomes,
                         ::testing::Values(WindowManagerKind::openbox, WindowManagerKind::xfwm4,
                                           WindowManagerKind::icewm),
                         [](const auto& info) { return nameOf(info.param); });

}  // namespace
}  // namespace orvo::test
