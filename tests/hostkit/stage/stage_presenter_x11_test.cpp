// Presenting on a real Xvfb: without a window manager nothing happens; under openbox an
// application starts from a desktop entry of a private data folder, and real windows
// come forward from other desktops and out of their maximized and minimized states.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdlib>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "hostkit/stage/stage_presenter.h"
#include "platform/linux/linux_desktop.h"
#include "platform/linux/x11_applications.h"
#include "platform/linux/x11_display_list.h"
#include "platform/linux/x11_window_system.h"
#include "recording_stage.h"
#include "support/engine_rig.h"
#include "support/window_manager_fixture.h"
#include "support/paths.h"
#include "support/test_windows.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using Presentation = StageController::Presentation;
using test::eventually;

// The area the recording stage fits windows into; the first test under openbox compares a real
// window's corner with it.
const Rect kArea = Rect::make(300, 200, 640, 420);

// Everything presenting uses, on one display.
struct Presenting {
    // Members are built in the order they are declared, so the connection comes before the display
    // list, window system and access that share it. DISPLAY is changed before an application can
    // be started, because child processes inherit it. The value is process-wide, so the old one is
    // kept for the destructor.
    explicit Presenting(const test::XvfbServer& xvfb, StagePresenterTimings timings = {})
        : x11(platform::X11Connection::open(xvfb.display())),
          list(std::make_shared<platform::X11DisplayList>(x11)),
          system(std::make_shared<platform::X11WindowSystem>(x11)),
          windows(std::make_shared<WindowAccess>(system, std::make_shared<platform::LinuxDesktopAccess>(x11), list)) {
        // Programs the applications start reach this display.
        if (const char* old = std::getenv("DISPLAY")) oldDisplay = old;
        ::setenv("DISPLAY", xvfb.display().c_str(), 1);
        platform::XdgLocations locations;
        // With the test folder as the single data directory, the desktop entries the tests rely on
        // come from there and not from the machine's own.
        locations.dataDirs = {test::testdataDir() / "stage" / "xdg"};
        // Shares the window system with the window access, so started programs and their windows
        // are looked up on the same display.
        apps = std::make_shared<platform::X11Applications>(system, locations);
        presenter = std::make_unique<StagePresenter>(StagePresenterParts{windows, apps}, stage, timings);
    }
    // A variable that was not set before is removed again rather than left empty, since programs
    // can tell the two apart.
    ~Presenting() {
        if (oldDisplay) ::setenv("DISPLAY", oldDisplay->c_str(), 1);
        else ::unsetenv("DISPLAY");
    }
    // Each call has its own event loop, which returns once the presentation is finished. Reading
    // the future then gives the result or rethrows what the coroutine threw.
    Presentation present(const std::string& id, std::optional<std::uint32_t> windowID = std::nullopt) {
        asio::io_context io;
        auto result = asio::co_spawn(io, presenter->present(id, windowID), asio::use_future);
        io.run();
        return result.get();
    }
    // A copy, because the pointer from getenv may stop being valid once the variable is
    // overwritten. Empty means DISPLAY was not set.
    std::optional<std::string> oldDisplay;
    std::shared_ptr<platform::X11Connection> x11;
    std::shared_ptr<platform::X11DisplayList> list;
    std::shared_ptr<platform::X11WindowSystem> system;
    std::shared_ptr<WindowAccess> windows;
    std::shared_ptr<platform::X11Applications> apps;
    // Declared before the presenter, which is given it at construction, so it is also destroyed
    // after it.
    test::RecordingStage stage{std::nullopt, kArea};
    std::unique_ptr<StagePresenter> presenter;
};

class StagePresenterWithoutWindowManager : public test::XvfbSuite {};

// The same entry starts a program under openbox in a later test, so here it is the missing window
// manager, not an unknown application, that stops the launch.
TEST_F(StagePresenterWithoutWindowManager, NothingIsLaunched) {
    Presenting p{xvfb()};
    EXPECT_EQ(p.present("org.orvo.PresentTerm"),
              (Presentation{std::nullopt, SourceNote::missingAccessibility, std::nullopt}));
    EXPECT_TRUE(p.stage.calls.empty());
    // Asks the display itself, in case a program was started without the stage hearing of it.
    EXPECT_TRUE(p.system->windows().empty());
}

class StagePresenterOnOpenbox : public test::OpenboxSuite {
protected:
    void TearDown() override {
        // Programs the applications started for the test.
        for (auto pid : started) ::kill(pid, SIGTERM);
    }
    // Asks the window system anew on every call, so polling conditions see current state; empty
    // when there is no such window.
    std::optional<platform::WindowDescription> described(std::uint32_t id) { return p.system->describe(id); }

    // The lambda runs in place to change a single timing and leave the rest at their defaults
    // before the presenter is built with them.
    Presenting p{xvfb(), [] {
                     StagePresenterTimings t;
                     t.mainWindowPolls = 150;  // a program starting on a loaded machine
                     return t;
                 }()};
    // Tests add a pid as soon as they know it; programs not listed here outlive the test.
    std::vector<std::int32_t> started;
};

TEST_F(StagePresenterOnOpenbox, AnApplicationStartsFromItsDesktopEntry) {
    // Comes first so that the size check below also shows that an unknown application places
    // nothing.
    EXPECT_EQ(p.present("org.orvo.Missing"), (Presentation{std::nullopt, SourceNote::appNotFound, std::nullopt}));

    auto result = p.present("org.orvo.PresentTerm");
    ASSERT_EQ(p.stage.placed.size(), 1u);
    const auto& window = p.stage.placed[0].first;
    // Taken from the window, as the launched process need not be the one that owns it, and stored
    // before the checks so that a failing one still leaves the program to be ended.
    started.push_back(window.pid());
    EXPECT_EQ(result, (Presentation{"Present Term", std::nullopt, std::nullopt}));
    // The way back also has to work: the window on screen is traced to the desktop entry it was
    // started from.
    EXPECT_EQ(p.apps->identify(*described(window.number())), "org.orvo.PresentTerm");
    EXPECT_EQ(p.stage.placed[0].second.space, 0u);
    // Moved into the area (its size keeps to whole character cells).
    EXPECT_TRUE(eventually([&] {
        auto f = window.frame();
        return f && std::abs(f->minX() - kArea.minX()) <= 2 && std::abs(f->minY() - kArea.minY()) <= 2;
    }));
}

TEST_F(StagePresenterOnOpenbox, AWindowOnAnotherDesktopComesForward) {
    test::TestWindows helper(xvfb());
    helper.open("main", "size 400x300 at 100,100 class orvo-notes OrvoNotes");
    // Both windows carry the same class and so belong to one application; the ID is what singles
    // this one out.
    const auto id = helper.open("other", "size 400x300 at 700,300 class orvo-notes OrvoNotes");
    p.system->moveToDesktop(id, 2);
    // The window manager carries out the move in its own time. Presenting earlier could find the
    // window still on desktop 0 and record that as its home.
    ASSERT_TRUE(eventually([&] { return !p.presenter->isShowing(id); }));
    EXPECT_EQ(p.present("org.orvo.PresentNotes", id).title, "other");
    ASSERT_EQ(p.stage.placed.size(), 1u);
    EXPECT_EQ(p.stage.placed[0].first.number(), id);
    // The home names desktop 2, where the window was before it was brought forward.
    EXPECT_EQ(p.stage.placed[0].second.space, 2u);
    EXPECT_TRUE(p.presenter->isShowing(id));
    EXPECT_EQ(p.system->currentDesktop(), 0u);  // the user's desktop did not switch
}

// The window has no title, so the name comes from the desktop entry matching its class.
TEST_F(StagePresenterOnOpenbox, AnUntitledWindowIsShownByItsApplicationsName) {
    test::TestWindows helper(xvfb());
    helper.open("main", "size 400x300 at 100,100 class orvo-notes OrvoNotes untitled");
    EXPECT_EQ(p.present("org.orvo.PresentNotes").title, "Present Notes");
}

TEST_F(StagePresenterOnOpenbox, MaximizedAndMinimizedWindowsAreMadeOrdinary) {
    for (const char* state : {"maximized", "iconic"}) {
        SCOPED_TRACE(state);
        test::TestWindows helper(xvfb());
        const auto id =
            helper.open("main", std::string("size 400x300 at 100,100 class orvo-states OrvoStates ") + state);
        // Waits until the state is really in force; otherwise the window might be presented while
        // still ordinary, and the test would pass without clearing anything.
        ASSERT_TRUE(eventually([&] {
            auto d = described(id);
            return d && (d->maximized || d->hidden);
        }));
        // The fixture's stage serves both rounds, so the window of the first is dropped before the
        // second is presented.
        p.stage.placed.clear();
        // The ID is derived from the window, which spares the test a desktop entry name of its
        // own.
        auto result = p.present(*p.apps->identify(*described(id)));
        EXPECT_EQ(result.title, "main");
        // Polled because the window manager applies the changes later. Being viewable is checked
        // too, as a window could lose both flags and still not be on screen.
        EXPECT_TRUE(eventually([&] {
            auto d = described(id);
            return d && !d->maximized && !d->hidden && d->viewable;
        }));
    }
}

}  // namespace
}  // namespace orvo
