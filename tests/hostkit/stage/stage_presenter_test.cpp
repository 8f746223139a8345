// Presenting over in-memory windows and applications, with a stage that records what it
// is asked and fits by a script, on a clock whose sleeps pass at once.
#include <gtest/gtest.h>

#include <functional>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "common/log/log_capture.h"
#include "hostkit/stage/stage_presenter.h"
#include "platform/memory/memory_applications.h"
#include "platform/memory/memory_platform.h"
#include "platform/memory/memory_window_system.h"
#include "memory_desktop.h"
#include "recording_stage.h"
#include "stage_rig.h"
#include "stepping_clock.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using test::SteppingClock;
using Home = PresentingStage::Home;
using Presentation = StageController::Presentation;
using platform::PixelRect;
using platform::WindowDescription;

// The process that owns a window unless a test names another one.
constexpr std::int32_t kApp = 4242;
// Serves both as the installed application's ID and as the class of its windows, which is what
// ties the two together.
const std::string kAppID = "org.example.Notes";

// The presenter, the applications and the test all work on one in-memory window system, so a
// window opened by a test, even from inside a sleep, is there for the presenter's next look.
struct Rig : test::MemoryDesktop {
    std::shared_ptr<platform::MemoryApplications> apps = std::make_shared<platform::MemoryApplications>(system);
    // Declared before the presenter that is given it, so it is built first and destroyed last.
    // Both rectangles start at 1920,1080, which lets a test place a window on the stage by its
    // coordinates.
    test::RecordingStage stage{Rect::make(1920, 1080, 1180, 820), Rect::make(1920, 1080, 1000, 700)};
    StagePresenter presenter{StagePresenterParts{windows, apps, clock}, stage};

    // One monitor and one installed application: other IDs are unknown, and "Notes" is the name
    // reported when there is no window title to give.
    Rig() {
        list->setMonitors({mainMonitor()});
        apps->setInstalled({{kAppID, "Notes"}});
    }

    // Runs the presentation to its end before returning; sleeps cost no real time but add to the
    // clock's elapsed time. Without a window ID the presenter picks the main window.
    Presentation present(std::optional<std::uint32_t> windowID = std::nullopt, const std::string& id = kAppID) {
        return run(presenter.present(id, windowID));
    }
    // A window of the application (its class names it) on a desktop (nothing: every desktop).
    WindowDescription open(platform::WindowId id, std::optional<std::uint32_t> desktop = 0, std::int32_t pid = kApp,
                           platform::WindowType type = platform::WindowType::normal) {
        WindowDescription d = window(id, {100, 100, 600, 400}, desktop, pid, type);
        // The class has to be set before the window opens, since a presentation may look for the
        // application's windows from then on.
        d.className = kAppID;
        system->open(d);
        return d;
    }
    std::vector<std::string> requests() { return system->requests(); }
    // Matches the whole text of a request, not a part of it. The list is copied once so that both
    // iterators belong to the same vector.
    bool requested(const std::string& r) {
        auto all = requests();
        return std::find(all.begin(), all.end(), r) != all.end();
    }
};

// Access is checked before anything else has an effect: the application has a window ready, yet
// nothing is opened, asked of the stage or requested from the window system.
TEST(StagePresenter, WithoutControlOfTheDesktopNothingHappens) {
    Rig rig;
    rig.open(10);
    rig.access->setAccess(true, false);
    EXPECT_EQ(rig.present(), (Presentation{std::nullopt, SourceNote::missingAccessibility, std::nullopt}));
    EXPECT_TRUE(rig.apps->opened().empty());
    EXPECT_TRUE(rig.stage.calls.empty());
    EXPECT_TRUE(rig.requests().empty());
}

// An unknown ID is answered at once, without polling for windows that could never come.
TEST(StagePresenter, AnUnknownApplicationIsNotFound) {
    Rig rig;
    EXPECT_EQ(rig.present(std::nullopt, "org.example.Missing"),
              (Presentation{std::nullopt, SourceNote::appNotFound, std::nullopt}));
    EXPECT_TRUE(rig.stage.calls.empty());
    EXPECT_EQ(rig.clock->sleeps, 0);
}

TEST(StagePresenter, AnOpenedApplicationIsFoundByItsWindowsNotBySpawnedPid) {
    Rig rig;
    // The spawned process hands over to another one, whose window shows a little later.
    rig.apps->setOpenedPid(kAppID, 555);
    rig.clock->onSleep = [&] {
        // The hook runs on every sleep, so the exact count keeps the window from being opened more
        // than once.
        if (rig.clock->sleeps == 3) rig.open(10, 0, 777);
    };
    auto p = rig.present();
    EXPECT_EQ(p, (Presentation{"w10", std::nullopt, std::nullopt}));
    EXPECT_EQ(rig.apps->opened(), std::vector<std::string>{kAppID});
    ASSERT_EQ(rig.stage.placed.size(), 1u);
    // The window is accepted by its class although its process, 777, is not the one that opening
    // reported.
    EXPECT_EQ(rig.stage.placed[0].first.pid(), 777);
    EXPECT_EQ(rig.stage.placed[0].second, (Home{Rect::make(100, 100, 600, 400), 0}));
    // The order matters: focus is noted before the window is touched, and watching starts only
    // after the fit. Both use the pid of the window found.
    EXPECT_EQ(rig.stage.calls, (std::vector<std::string>{"noteFocus 777", "forget 10", "fit 10", "watch 777"}));
}

// Both rows open the application once and give up after the same 4500 ms. The first opens it
// because it runs with nothing but a dialog, which does not count as a main window; the second
// because it is not running at all.
TEST(StagePresenter, NoWindowAfterThePollsAndOneReopening) {
    struct Case {
        const char* name;
        bool running;  // a dialog of it is open
        std::vector<std::string> opened;
    };
    const Case cases[] = {
        {"running without a standard window", true, {kAppID}},
        // Opening again would start a second instance: it is waited for instead.
        {"just opened", false, {kAppID}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        if (c.running) rig.open(10, 0, kApp, platform::WindowType::dialog);
        else rig.apps->setOpenedPid(kAppID, 555);
        // The application's name stands in for the title, so the answer still says what was asked
        // for.
        EXPECT_EQ(rig.present(), (Presentation{"Notes", SourceNote::appHasNoWindow, std::nullopt}));
        EXPECT_EQ(rig.apps->opened(), c.opened);
        EXPECT_EQ(rig.clock->elapsed(), 4500ms);
        EXPECT_TRUE(rig.stage.placed.empty());
    }
}

TEST(StagePresenter, TheMainWindowComesAfterTheReopening) {
    Rig rig;
    rig.open(10, 0, kApp, platform::WindowType::dialog);
    rig.clock->onSleep = [&] {
        // The second condition stops later sleeps from opening window 11 again once it exists.
        if (rig.apps->opened().size() == 1 && !rig.system->describe(11)) rig.open(11);
    };
    EXPECT_EQ(rig.present().title, "w11");
    // The window appears during the first sleep after the reopening and is picked up right after
    // it, well before the 4500 ms spent when none comes.
    EXPECT_EQ(rig.clock->elapsed(), 1600ms);
}

// Window 12 is put on all desktops, which brings it into view without switching the user away from
// desktop 0.
TEST(StagePresenter, AWindowOnAnotherDesktopComesForwardAndKeepsThatDesktopAsHome) {
    Rig rig;
    rig.open(10, 0);
    rig.open(12, 2);
    auto p = rig.present(12);
    EXPECT_EQ(p.title, "w12");
    EXPECT_TRUE(rig.requested("moveToDesktop 12 all"));
    EXPECT_TRUE(rig.requested("activate 12"));
    EXPECT_EQ(rig.system->currentDesktop(), 0u);  // the user's desktop stays
    ASSERT_EQ(rig.stage.placed.size(), 1u);
    EXPECT_EQ(rig.stage.placed[0].first.number(), 12u);
    // The home has to be read before the window moves to all desktops; read afterwards, desktop 2
    // would be lost and the window could not be sent back there.
    EXPECT_EQ(rig.stage.placed[0].second.space, 2u);
    EXPECT_LT(rig.clock->elapsed(), 200ms);
}

// Window 10 is active, yet the requested 11 is shown: an explicit request wins over the active
// window, and being on screen already it costs no wait.
TEST(StagePresenter, ARequestedWindowOnScreenNeedsNoPolls) {
    Rig rig;
    rig.open(10);
    rig.open(11);
    rig.system->setActive(10);
    EXPECT_EQ(rig.present(11).title, "w11");
    EXPECT_EQ(rig.clock->sleeps, 0);
    EXPECT_EQ(rig.stage.current->number(), 11u);
}

TEST(StagePresenter, ARequestedWindowThatNeverShowsOrIsUnknown) {
    {
        SCOPED_TRACE("never shows");
        Rig rig;
        // The capture has to exist before the presentation runs, or the message checked below
        // would be missed.
        LogCapture log;
        rig.open(10);
        rig.edit(10, [](auto& d) { d.viewable = false; });
        rig.system->setManaged(true);
        // Activation does not map it here: it stays off screen.
        rig.clock->onSleep = [&] { rig.edit(10, [](auto& d) { d.viewable = false; }); };
        // Not coming forward is no failure: after 2000 ms the window is presented all the same,
        // and only the log tells.
        EXPECT_EQ(rig.present(10).title, "w10");
        EXPECT_EQ(rig.clock->elapsed(), 2000ms);
        EXPECT_TRUE(log.contains({LogLevel::info, "host", "Window 10 of org.example.Notes did not come forward"}));
    }
    {
        SCOPED_TRACE("not its window");
        Rig rig;
        LogCapture log;
        rig.open(10);
        rig.open(99, 0, 1234);
        // The helper gives every window the application's class, so this one needs another class
        // to be foreign; its different pid alone would not do.
        rig.edit(99, [](auto& d) { d.className = "org.example.Other"; });
        // A request for a foreign window falls back to the main window of the application and
        // leaves window 99 alone.
        EXPECT_EQ(rig.present(99).title, "w10");
        EXPECT_TRUE(log.contains(
            {LogLevel::info, "host", "Window 99 of org.example.Notes not found; showing the main window"}));
    }
}

TEST(StagePresenter, WindowStatesAreClearedAndRecordedInTheHome) {
    struct Case {
        const char* name;
        std::function<void(WindowDescription&)> state;
        const char* request;
        // Exact total on the stepped clock: leaving full screen takes 900 ms, leaving the
        // maximized state one poll, and a minimized window none.
        SteadyDuration waited;
        // Each check also requires the other two flags to be unset, so a home that records every
        // state would fail.
        std::function<bool(const PresentingStage::Home&)> recorded;
    };
    const Case cases[] = {
        {"full screen", [](auto& d) { d.fullscreen = true; }, "clearFullscreen 10", 900ms,
         [](auto& h) { return h.fullScreen && !h.maximized && !h.minimized; }},
        // Read once more after a poll: its home is the frame it has once ordinary again.
        {"maximized", [](auto& d) { d.maximized = true; }, "clearMaximized 10", 100ms,
         [](auto& h) { return h.maximized && !h.fullScreen && !h.minimized; }},
        {"minimized",
         [](auto& d) {
             d.hidden = true;
             d.viewable = false;
         },
         "activate 10", 0ms, [](auto& h) { return h.minimized && !h.maximized && !h.fullScreen; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.open(10);
        rig.edit(10, c.state);
        rig.present();
        EXPECT_TRUE(rig.requested(c.request));
        auto d = rig.system->describe(10);
        // The states must be gone from the window itself; the home alone remembers them for the
        // way back.
        EXPECT_FALSE(d->fullscreen || d->maximized || d->hidden);
        EXPECT_EQ(rig.clock->elapsed(), c.waited);
        ASSERT_EQ(rig.stage.placed.size(), 1u);
        EXPECT_TRUE(c.recorded(rig.stage.placed[0].second));
    }
}

// Cancelling must undo a change already made: the maximized window was cleared before the first
// wait, so it has to be maximized again. With no window yet, there is nothing to put back.
TEST(StagePresenter, ASessionThatEndsStopsThePresentationAndPutsBackWhatItChanged) {
    const struct {
        const char* name;
        bool window;  // the application has its window yet
        // The expected requests in order, beginning with the change itself, followed by the one
        // that reverses it.
        std::vector<std::string> putBack;
    } cases[] = {
        {"while the application starts", false, {}},
        {"while the window leaves its maximized state", true, {"clearMaximized 10", "maximize 10"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        if (c.window) {
            rig.open(10);
            rig.edit(10, [](auto& d) { d.maximized = true; });
        }
        // Declared ahead of the hook, which captures it by reference, and assigned only
        // afterwards.
        Task<Presentation> task;
        rig.clock->onSleep = [&] { task.cancel(); };  // the session ends at the first wait
        task = Task<Presentation>::spawn(rig.io.get_executor(), rig.presenter.present(kAppID, std::nullopt));
        rig.drain();
        ASSERT_TRUE(task.done());
        EXPECT_TRUE(rig.stage.placed.empty());
        // Noting the focus comes before the first wait and may have happened; a fit or a watch
        // after cancelling would leave the stage holding a window nobody shows.
        for (const auto& call : rig.stage.calls)  // no fit, no watch
            EXPECT_EQ(call.rfind("noteFocus", 0), 0u) << call;
        // The clean-up may not wait again, since the cancelled session has no time left for it.
        EXPECT_LE(rig.clock->sleeps, 1);
        auto requests = rig.requests();
        // Activations change no window state that has to be reversed, so they are dropped before
        // comparing.
        std::erase_if(requests, [](const std::string& r) { return r.rfind("activate", 0) == 0; });
        EXPECT_EQ(requests, c.putBack);
    }
}

// An empty title counts as none.
TEST(StagePresenter, TitleIsTheWindowsElseTheApplicationsName) {
    Rig rig;
    rig.open(10);
    rig.edit(10, [](auto& d) { d.title = ""; });
    EXPECT_EQ(rig.present().title, "Notes");
}

TEST(StagePresenter, TheFitsAnswerIsReported) {
    Rig rig;
    rig.open(10);
    // Both the note and the minimum have to reach the caller unchanged, next to the title of a
    // window that is shown despite the limit.
    rig.stage.scriptedFit = {SourceNote::windowSizeLimited, Size{1200, 800}};
    EXPECT_EQ(rig.present(), (Presentation{"w10", SourceNote::windowSizeLimited, Size{1200, 800}}));
}

// Showing the same window twice must not place it twice: a second placing could record its spot on
// the stage as its home.
TEST(StagePresenter, PresentingAgainFitsOnlyAndAnotherWindowSendsTheFirstHome) {
    Rig rig;
    rig.open(10);
    rig.open(11);
    rig.present(10);
    rig.present(10);
    ASSERT_EQ(rig.stage.placed.size(), 1u);
    EXPECT_EQ(std::count(rig.stage.calls.begin(), rig.stage.calls.end(), "fit 10"), 2);
    EXPECT_EQ(std::count(rig.stage.calls.begin(), rig.stage.calls.end(), "restore 10"), 0);

    // Cleared so that the exact sequence below covers just the change from window 10 to 11.
    rig.stage.calls.clear();
    rig.present(11);
    // The new window is fitted before the old one is restored.
    EXPECT_EQ(rig.stage.calls,
              (std::vector<std::string>{"noteFocus 4242", "forget 11", "fit 11", "restore 10", "watch 4242"}));
    // Still one entry: sending window 10 home also takes it off the placed list.
    ASSERT_EQ(rig.stage.placed.size(), 1u);
    EXPECT_EQ(rig.stage.placed[0].first.number(), 11u);
    EXPECT_EQ(rig.stage.current->number(), 11u);
}

// The window starts at 2000,1100, inside the stage. Recording that as its home would return it to
// the stage, so a remembered home is used unchanged, and without one a spot off the stage is
// chosen: 200,100 with the 600x400 size kept and no desktop.
TEST(StagePresenter, AWindowLeftOnTheStageGetsItsRealHome) {
    const std::optional<Home> remembered = Home{Rect::make(50, 60, 600, 400), 3};
    for (const auto& known : {remembered, std::optional<Home>{}}) {
        SCOPED_TRACE(known.has_value());
        Rig rig;
        rig.open(10, std::nullopt);
        rig.edit(10, [](auto& d) { d.frame = {2000, 1100, 600, 400}; });
        // Has to be in place before presenting, which looks up the remembered home.
        if (known) rig.stage.homes[10] = *known;
        rig.present();
        ASSERT_EQ(rig.stage.placed.size(), 1u);
        EXPECT_EQ(rig.stage.placed[0].second, known.value_or(Home{Rect::make(200, 100, 600, 400), std::nullopt}));
    }
}

}  // namespace
}  // namespace orvo
