// Window access over a real Xvfb with openbox and real X clients.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <algorithm>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "hostkit/stage/spaces.h"
#include "hostkit/stage/window_access.h"
#include "hostkit/stage/window_watcher.h"
#include "platform/linux/linux_desktop.h"
#include "platform/linux/x11_display_list.h"
#include "platform/linux/x11_window_system.h"
#include "runtime/executor.h"
#include "support/window_manager_fixture.h"
#include "support/test_windows.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using test::SpawnedProcess;
using test::TestWindows;

// Asks the window manager for changes to windows of real processes and reads back what became of
// them. A client or helper opens a window, WindowAccess finds it by pid, and the resulting
// AXWindow sends requests and reads state. A request only reaches the window manager later, so
// results are polled with eventually instead of being read straight after the call. The same
// access code is run under openbox, with no window manager, with no X connection, and under three
// window managers in turn. The watcher test adds a second thread, whose reports are shared with
// the test under a mutex.
constexpr auto kLimit = 20s;  // real clients and a real window manager on a loaded machine

// The condition is asked before the clock is read, so it is tried at least once, and a change
// during the last sleep still counts. A slow condition can overrun the limit, since it is not
// interrupted.
bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = kLimit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Position and size may each be off by 2 pixels: a width of 642 passes for 640, 643 does not.
bool near(const Rect& a, const Rect& b) {
    return std::abs(a.minX() - b.minX()) <= 2 && std::abs(a.minY() - b.minY()) <= 2 &&
           std::abs(a.width() - b.width()) <= 2 && std::abs(a.height() - b.height()) <= 2;
}

// The first standard window of `pid` once it shows; nothing when none does in time.
std::optional<AXWindow> firstWindowOf(WindowAccess& access, pid_t pid) {
    std::optional<AXWindow> found;
    // The result can be ignored: found stays empty when the time runs out, and that is what the
    // caller tests.
    eventually([&] {
        auto all = access.windows(pid);
        if (!all.empty()) found = all.front();
        return found.has_value();
    });
    return found;
}

// The platform as the program builds it, on the suite's display.
struct Desktop {
    // The initializers use members set before them, so the declaration order below matters:
    // connection, window system, access, spaces. Moving access above windows would build it from
    // an empty pointer.
    explicit Desktop(const test::XvfbServer& xvfb)
        : x11(platform::X11Connection::open(xvfb.display())),
          windows(std::make_shared<platform::X11WindowSystem>(x11)),
          access(std::make_shared<WindowAccess>(windows, std::make_shared<platform::LinuxDesktopAccess>(x11),
                                                std::make_shared<platform::X11DisplayList>(x11))),
          spaces(access) {}

    std::shared_ptr<platform::X11Connection> x11;
    std::shared_ptr<platform::X11WindowSystem> windows;
    std::shared_ptr<WindowAccess> access;
    Spaces spaces;
};

class WindowAccessTest : public test::OpenboxSuite {
protected:
    // Each test gets a new fixture and with it a connection of its own, while the server comes
    // from the suite.
    Desktop desktop{xvfb()};

    std::optional<AXWindow> firstWindow(pid_t pid) { return firstWindowOf(*desktop.access, pid); }

    // The frame once it has stopped changing (two equal reads 50 ms apart).
    std::optional<Rect> settledFrame(const AXWindow& w, const Rect& asked) {
        // Polling ends early in two ways: the frame is near the one asked for, or it equals the
        // previous read. The second is for clients that limit their size. A window with a minimum
        // of 800x600 never gets near 640x480, and without that exit each such case would use up
        // the 5 s.
        std::optional<Rect> last;
        eventually([&] {
            auto now = w.frame();
            if (now && near(*now, asked)) return true;
            // On the first look there is no earlier frame, so a single read never counts as still.
            const bool still = now && last && *now == *last;
            last = now;
            std::this_thread::sleep_for(50ms);
            return still;
        }, 5s);
        // Read again whatever ended the wait, so that after a timeout the caller's check still has
        // a frame to report.
        return w.frame();
    }
};

struct ClientCase {
    const char* name;
    std::vector<std::string> argv;  // empty: the test window program
    // Read only when argv is empty; for a real client it has no effect.
    std::string helperOptions;
    // What the frame asked as 200,150 640x480 becomes (openbox adds 2 x 25 of decorations
    // to a client's size).
    std::function<void(const Rect&)> check;
};

// The check for clients without size limits: outer frame as asked, decorations included.
void exactly(const Rect& r) { EXPECT_TRUE(near(r, Rect::make(200, 150, 640, 480))) << describe(r); }

TEST_F(WindowAccessTest, RealClientsAreFoundByPidAndPlacedAsAsked) {
    const std::vector<ClientCase> cases = {
        {"xeyes names no pid", {"xeyes"}, "", exactly},
        {"helper without limits", {}, "size 500x300", exactly},
        {"yad, a GTK window", {"yad", "--text=hello", "--title=Yad window", "--no-buttons"}, "", exactly},
        {"xterm keeps to its character cells",
         {"xterm", "-geometry", "80x24"},
         "",
         [](const Rect& r) {
             EXPECT_NEAR(r.minX(), 200, 2) << describe(r);
             EXPECT_NEAR(r.minY(), 150, 2) << describe(r);
             // The terminal rounds its size down to whole cells, so it may fall short of 640x480
             // by just under 40 pixels each way, but may exceed it only by the tolerance of 2.
             EXPECT_LE(r.width(), 642) << describe(r);
             EXPECT_GT(r.width(), 600) << describe(r);
             EXPECT_LE(r.height(), 482) << describe(r);
             EXPECT_GT(r.height(), 440) << describe(r);
         }},
        {"a minimum size wins", {}, "min 800x600",
         [](const Rect& r) {
             // The client's 800x600 plus decorations is 802x625; the smaller frame asked for gives
             // way.
             EXPECT_NEAR(r.width(), 802, 2) << describe(r);
             EXPECT_NEAR(r.height(), 625, 2) << describe(r);
         }},
        {"a maximum size wins", {}, "max 300x200",
         [](const Rect& r) {
             // In the same way 300x200 becomes 302x225, although 640x480 was asked for.
             EXPECT_NEAR(r.width(), 302, 2) << describe(r);
             EXPECT_NEAR(r.height(), 225, 2) << describe(r);
         }},
        {"a fixed size stays", {}, "fixed 320x240",
         [](const Rect& r) {
             // Without a resize handle the bottom edge is thinner.
             EXPECT_NEAR(r.width(), 322, 2) << describe(r);
             EXPECT_NEAR(r.height(), 263, 2) << describe(r);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared outside the branches so that the program lives until the end of its round; the
        // window is still needed for the checks below.
        std::unique_ptr<TestWindows> helper;
        std::unique_ptr<SpawnedProcess> client;
        pid_t pid;
        if (c.argv.empty()) {
            helper = std::make_unique<TestWindows>(xvfb());
            helper->open("main", c.helperOptions);
            pid = helper->pid();
        } else {
            auto options = xvfb().clientOptions();
            // Keeps GTK programs from connecting to the accessibility bus, which the test does not
            // need.
            options.environment["NO_AT_BRIDGE"] = "1";
            options.discardErrors = true;
            client = std::make_unique<SpawnedProcess>(c.argv, std::move(options));
            pid = client->pid();
        }
        auto window = firstWindow(pid);
        ASSERT_TRUE(window) << "no window of pid " << pid;
        EXPECT_EQ(window->pid(), pid);
        ASSERT_TRUE(desktop.access->window(window->number(), pid));
        // A window number alone is not enough: the lookup also requires the owner to match.
        EXPECT_FALSE(desktop.access->window(window->number(), pid + 1)) << "another pid owns no such window";

        const Rect asked = Rect::make(200, 150, 640, 480);
        window->setFrame(asked);
        auto frame = settledFrame(*window, asked);
        ASSERT_TRUE(frame);
        c.check(*frame);
    }
}

TEST_F(WindowAccessTest, DialogsAndTransientsAreNotStandardAndTheMainWindowSkipsThem) {
    TestWindows helper(xvfb());
    const auto main = helper.open("main");
    const auto dialog = helper.open("dialog", "type dialog");
    const auto child = helper.open("child", "transient-for main");
    helper.open("dock", "type dock size 400x30");
    // Makes a window that is not standard the active one. If mainWindow simply took the active
    // window, it would now return child, and the check below would fail.
    desktop.windows->activate(child);
    ASSERT_TRUE(eventually([&] { return desktop.windows->activeWindow() == child; }));

    auto standard = desktop.access->windows(helper.pid());
    // Four windows are open, and only the one without a type or a parent remains.
    ASSERT_EQ(standard.size(), 1u);
    EXPECT_EQ(standard[0].number(), main);
    EXPECT_FALSE(desktop.access->window(dialog, helper.pid()));
    EXPECT_FALSE(desktop.access->window(child, helper.pid()));
    auto chosen = desktop.access->mainWindow(helper.pid());
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->number(), main);
    // The title belongs to an existing window, and the answer is still no.
    EXPECT_FALSE(desktop.access->showFromWindowMenu("main", helper.pid()));
}

TEST_F(WindowAccessTest, MinimizeAndRestoreByRaising) {
    TestWindows helper(xvfb());
    // A second window of the same process, so that the active window has something to be told
    // apart from.
    helper.open("other");
    const auto id = helper.open("main");
    AXWindow window(desktop.access, id, helper.pid());
    // Waits until the window is shown, so that its later absence from the screen is the work of
    // minimize.
    ASSERT_TRUE(eventually([&] { return window.isOnScreen(); }));

    window.minimize();
    ASSERT_TRUE(eventually([&] { return window.isMinimized() && !window.isOnScreen(); }));
    window.raise();
    ASSERT_TRUE(eventually([&] { return !window.isMinimized() && window.isOnScreen(); }));
    // Raising has to give the window the focus as well as bring it back. The pid check that
    // follows could not show this, since both windows have the same pid.
    EXPECT_TRUE(eventually([&] { return desktop.windows->activeWindow() == id; }));
    EXPECT_EQ(desktop.access->frontmostPid(), helper.pid());
}

TEST_F(WindowAccessTest, FullScreenAndMaximizedAreReadAndCleared) {
    TestWindows helper(xvfb());
    AXWindow full(desktop.access, helper.open("full", "fullscreen"), helper.pid());
    ASSERT_TRUE(eventually([&] { return full.isFullScreen(); }));
    full.exitFullScreen();
    EXPECT_TRUE(eventually([&] { return !full.isFullScreen(); }));

    AXWindow big(desktop.access, helper.open("big", "maximized"), helper.pid());
    ASSERT_TRUE(eventually([&] { return big.isMaximized(); }));
    // Kept so that the wait after unmaximize can tell when the window has left its maximized
    // frame.
    const auto before = big.frame();
    ASSERT_TRUE(before);
    const Rect asked = Rect::make(300, 200, 500, 400);
    big.setFrame(asked);
    // A check that something does not happen takes its whole limit when it passes, hence 1 s
    // instead of kLimit.
    EXPECT_FALSE(eventually([&] { return near(*big.frame(), asked); }, 1s)) << "a maximized window keeps its size";
    big.unmaximize();
    // The state changes before openbox gives the window its size and borders back; a size
    // asked for in between is taken off the maximized borders.
    ASSERT_TRUE(eventually([&] { return !big.isMaximized() && big.frame() && !near(*big.frame(), *before); }));
    big.setFrame(asked);
    EXPECT_TRUE(eventually([&] { return big.frame() && near(*big.frame(), asked); }))
        << (big.frame() ? describe(*big.frame()) : "no frame");
}

TEST_F(WindowAccessTest, DesktopsAreSpaces) {
    TestWindows helper(xvfb());
    const auto here = helper.open("here");
    const auto away = helper.open("away", "desktop 2");
    const auto everywhere = helper.open("everywhere", "desktop all");

    const auto showing = desktop.spaces.showing();
    // Spaces are numbered from 0, as the helper's desktop option is: four desktops give keys 0 to
    // 3, and the value says which one is showing.
    EXPECT_EQ(showing, (std::map<std::uint64_t, bool>{{0, true}, {1, false}, {2, false}, {3, false}}));
    EXPECT_EQ(desktop.spaces.of(here), 0u);
    ASSERT_TRUE(eventually([&] { return desktop.spaces.of(away) == 2u; }));
    EXPECT_FALSE(AXWindow(desktop.access, away, helper.pid()).isOnScreen());
    // A window on all desktops has no single space, so the answer is empty although the window is
    // on screen.
    EXPECT_FALSE(desktop.spaces.of(everywhere));
    EXPECT_TRUE(AXWindow(desktop.access, everywhere, helper.pid()).isOnScreen());

    desktop.windows->moveToDesktop(away, 0);
    EXPECT_TRUE(eventually([&] { return AXWindow(desktop.access, away, helper.pid()).isOnScreen(); }));
}

TEST_F(WindowAccessTest, TitlesAreUtf8WithInvalidBytesReplaced) {
    TestWindows helper(xvfb());
    AXWindow window(desktop.access, helper.open("main", "title Übersicht 标题"), helper.pid());
    EXPECT_EQ(window.title(), "Übersicht 标题");
    // The byte ff never occurs in UTF-8 and has to come back as U+FFFD, which is EF BF BD. The
    // literals are split because a hex escape takes in all hex digits after it, and c and d are
    // hex digits.
    helper.setTitle("main", "ab\xff" "cd");
    EXPECT_TRUE(eventually([&] { return window.title() == "ab\xEF\xBF\xBD" "cd"; })) << *window.title();
}

TEST_F(WindowAccessTest, TheWatcherReportsOnlyItsApplicationsNewWindows) {
    MainExecutor main;
    main.start();
    TestWindows watched(xvfb()), other(xvfb());
    // Both windows are opened before any watcher exists. The exact lists at the end show that
    // windows already present are not reported.
    watched.open("first");
    other.open("first");

    std::mutex mutex;
    std::vector<std::pair<std::string, std::uint32_t>> reports;
    // Captures who by value because the returned function outlives this call. The list and the
    // mutex are captured by reference and have to outlive the watchers.
    auto note = [&](std::string who) {
        return [&, who](AXWindow w) {
            std::lock_guard lock(mutex);
            reports.emplace_back(who, w.number());
        };
    };
    auto seen = [&](std::string who, std::uint32_t id) {
        return eventually([&] {
            std::lock_guard lock(mutex);
            return std::find(reports.begin(), reports.end(), std::pair{who, id}) != reports.end();
        });
    };
    auto make = [&](std::string who, pid_t pid) {
        std::unique_ptr<WindowWatcher> w;
        std::promise<void> done;
        // The watcher is made on the main executor while the test thread waits for the promise.
        // That wait is what allows w, pid and who to be captured by reference.
        asio::post(main.executor(), [&] {
            w = WindowWatcher::make(desktop.access, pid, main.executor(), note(who));
            done.set_value();
        });
        done.get_future().wait();
        return w;
    };
    auto watcher = make("watcher", watched.pid());
    auto control = make("control", other.pid());
    // Watches the same pid as the first watcher and outlives it. Its reports prove that a later
    // window was announced, so the first one's silence means something.
    auto later = make("later", watched.pid());
    ASSERT_TRUE(watcher && control && later);

    const auto otherWindow = other.open("second");
    // Once control has heard of this window, its announcement has certainly gone out, and the
    // final list can show that watcher did not pass it on.
    ASSERT_TRUE(seen("control", otherWindow));
    const auto ownWindow = watched.open("second");
    ASSERT_TRUE(seen("watcher", ownWindow));

    // The reset is posted to the executor the watcher was made on, and before the third window is
    // opened.
    asio::post(main.executor(), [&] { watcher.reset(); });
    const auto afterEnd = watched.open("third");
    ASSERT_TRUE(seen("later", afterEnd));
    // The replacement has the same name but a number of its own, so it has to be reported as a new
    // window.
    const auto replaced = watched.replace("third");
    ASSERT_TRUE(seen("later", replaced));

    // The other two watchers are destroyed on the executor too, and the test waits for that before
    // it reads the lists.
    std::promise<void> drained;
    asio::post(main.executor(), [&] {
        control.reset();
        later.reset();
        drained.set_value();
    });
    drained.get_future().wait();
    // Held to the end of the test. The function below reads reports without locking, and seen must
    // not be called from here on, since it would lock the same mutex again.
    std::lock_guard lock(mutex);
    // Each watcher's reports in their order; two watchers of one window may hear of it in either order.
    auto of = [&](const std::string& who) {
        std::vector<std::uint32_t> ids;
        for (const auto& [w, id] : reports)
            if (w == who) ids.push_back(id);
        return ids;
    };
    // Whole lists are compared, so a window reported twice fails as much as a wrong or missing
    // one.
    EXPECT_EQ(of("control"), std::vector<std::uint32_t>{otherWindow});
    EXPECT_EQ(of("watcher"), std::vector<std::uint32_t>{ownWindow});
    EXPECT_EQ(of("later"), (std::vector<std::uint32_t>{ownWindow, afterEnd, replaced}));
    main.stop();
    main.join();
}

class WithoutWindowManagerTest : public test::XvfbSuite {};

TEST_F(WithoutWindowManagerTest, NothingIsFoundAndNoWatcherIsMade) {
    Desktop desktop(xvfb());
    TestWindows helper(xvfb());
    helper.open("main");
    // The helper has a window open, yet the lists are empty: windows are found through what a
    // window manager publishes.
    EXPECT_TRUE(desktop.access->windows(helper.pid()).empty());
    EXPECT_FALSE(desktop.access->mainWindow(helper.pid()));
    EXPECT_FALSE(desktop.access->frontmostPid());
    EXPECT_TRUE(desktop.spaces.showing().empty());
    EXPECT_TRUE(desktop.windows->windows().empty());
    MainExecutor main;
    // The answer is a null pointer, not a watcher that stays silent, so callers have to test for
    // it. The executor is not even started here.
    EXPECT_EQ(WindowWatcher::make(desktop.access, helper.pid(), main.executor(), [](AXWindow) {}), nullptr);
}

}  // namespace
}  // namespace orvo

namespace orvo {
namespace {

TEST(WithoutDisplay, TheWindowSystemHasNothing) {
    // Built without a connection: each question below has to be answered as empty, false or zero
    // without using the null pointer.
    platform::X11WindowSystem windows(nullptr);
    EXPECT_FALSE(windows.managed());
    EXPECT_TRUE(windows.stacking().empty());
    EXPECT_TRUE(windows.windows().empty());
    EXPECT_FALSE(windows.describe(1));
    EXPECT_FALSE(windows.activeWindow());
    EXPECT_EQ(windows.desktopCount(), 0u);
    windows.activate(1);  // nothing to ask
}

}  // namespace
}  // namespace orvo

namespace orvo {
namespace {

// One Xvfb with one monitor and the window manager of the case, for each case.
class WindowsUnderEachManager : public ::testing::TestWithParam<test::WindowManagerKind> {
protected:
    // Server, manager and connection are built in this order and destroyed in reverse, so the
    // server outlives both of its users. The monitor is set inside the initializer and is thus in
    // place before the manager starts.
    std::unique_ptr<test::XvfbServer> xvfb = [] {
        auto x = std::make_unique<test::XvfbServer>();
        x->setMonitors({{"phys0", 0, 0, 1920, 1080, true}});
        return x;
    }();
    test::WindowManager manager{*xvfb, GetParam()};
    Desktop desktop{*xvfb};

    std::optional<AXWindow> firstWindow(pid_t pid) { return firstWindowOf(*desktop.access, pid); }
    // The frame can be missing for a moment, so it is tested before it is compared.
    bool movesTo(const AXWindow& w, const Rect& frame) {
        return eventually([&] { return w.frame() && near(*w.frame(), frame); });
    }
};

// Outer frames are placed and read back by what EWMH and ICCCM say, whatever the window
// manager's decorations: a window asked for a frame has that frame, on its desktop,
// hidden or not, and its states come and go as asked.
TEST_P(WindowsUnderEachManager, FramesDesktopsAndStatesAreWhatWasAsked) {
    auto options = xvfb->clientOptions();
    options.discardErrors = true;
    // The geometry is 60 columns by 15 rows, with the corner at 200,150 in pixels.
    SpawnedProcess xterm({"xterm", "-geometry", "60x15+200+150"}, options);
    TestWindows helper(*xvfb);
    helper.open("main", "size 500x400 at 300,200");
    auto term = firstWindow(xterm.pid());
    auto window = firstWindow(helper.pid());
    ASSERT_TRUE(term && window);
    // Placed where it asked: its frame's corner (north-west gravity).
    EXPECT_TRUE(eventually([&] {
        auto f = term->frame();
        return f && std::abs(f->minX() - 200) <= 2 && std::abs(f->minY() - 150) <= 2;
    })) << describe(*term->frame());
    const Size cell = *term->resizeIncrement();
    EXPECT_EQ(cell, (Size{6, 13}));
    // A window that names no step can be sized by single pixels.
    EXPECT_EQ(*window->resizeIncrement(), (Size{1, 1}));

    // The two frames differ in position and size, so the result of the first cannot pass for the
    // second.
    for (const Rect& frame : {Rect::make(100, 80, 640, 480), Rect::make(900, 500, 800, 500)}) {
        SCOPED_TRACE(describe(frame));
        window->setFrame(frame);
        EXPECT_TRUE(movesTo(*window, frame)) << describe(*window->frame());
        // A terminal keeps to its cells: its corner is where it was asked.
        term->setFrame(frame);
        // For 640x480 and cells of 6x13 this allows widths above 634 up to 641 and heights above
        // 467 up to 481: less than one cell is lost to rounding.
        EXPECT_TRUE(eventually([&] {
            auto f = term->frame();
            return f && std::abs(f->minX() - frame.minX()) <= 2 && std::abs(f->minY() - frame.minY()) <= 2 &&
                   f->width() <= frame.width() + 1 && f->width() > frame.width() - cell.width &&
                   f->height() <= frame.height() + 1 && f->height() > frame.height() - cell.height;
        })) << describe(*term->frame());
    }

    // Sent to a hidden desktop and given its frame there, it is not shown.
    auto& system = desktop.access->system();
    const Rect away = Rect::make(400, 300, 500, 400);
    system.moveToDesktop(window->number(), 2);
    window->setFrame(away);
    EXPECT_TRUE(eventually([&] { return desktop.spaces.of(window->number()) == 2u; }));
    EXPECT_TRUE(movesTo(*window, away)) << describe(*window->frame());
    // The window went to desktop 2, but the user's view has to stay on desktop 0.
    EXPECT_EQ(system.currentDesktop(), 0u);
    // No desktop number means all desktops, which is read back as sticky.
    system.moveToDesktop(window->number(), std::nullopt);
    EXPECT_TRUE(eventually([&] { return window->isSticky(); }));
    system.moveToDesktop(window->number(), 0);
    EXPECT_TRUE(eventually([&] { return !window->isSticky() && desktop.spaces.of(window->number()) == 0u; }));

    // Each state is awaited before the opposite request is sent; otherwise the check that it is
    // gone could pass before it ever came.
    window->maximize();
    EXPECT_TRUE(eventually([&] { return window->isMaximized(); }));
    window->unmaximize();
    EXPECT_TRUE(eventually([&] { return !window->isMaximized(); }));
    window->makeFullScreen();
    EXPECT_TRUE(eventually([&] { return window->isFullScreen(); }));
    window->exitFullScreen();
    EXPECT_TRUE(eventually([&] { return !window->isFullScreen(); }));
    window->minimize();
    EXPECT_TRUE(eventually([&] { return window->isMinimized(); }));
    // Raising is also the way to restore a minimized window.
    window->raise();
    EXPECT_TRUE(eventually([&] { return !window->isMinimized(); }));
}

// The last argument gives each case the name of its window manager instead of a number.
INSTANTIATE_TEST_SUITE_P(WindowManagers, WindowsUnderEachManager,
                         ::testing::Values(test::WindowManagerKind::openbox, test::WindowManagerKind::xfwm4,
                                           test::WindowManagerKind::icewm),
                         [](const auto& info) { return test::nameOf(info.param); });

}  // namespace
}  // namespace orvo
