// The stage controller on a real Xvfb with openbox and real X clients: windows taken
// onto the stage go back to their frames and desktops, the idle stage is kept clear.
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

#include "common/log/log_capture.h"
#include "hostkit/stage/live_stage_controller.h"
#include "support/engine_rig.h"
#include "support/window_manager_fixture.h"
#include "support/spawned_process.h"
#include "support/test_windows.h"
#include "support/x11_stage.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using Home = LiveStageController::Home;
using test::SpawnedProcess;
using test::TestWindows;

using test::eventually;  // 20 s: real clients and a real window manager on a loaded machine

// Comparison goes through the controller's own matches, so a case accepts the same difference
// between a wanted and a read frame as the controller does.
bool near(const Rect& a, const Rect& b) { return LiveStageController::matches(a, b); }

std::unique_ptr<SpawnedProcess> startXeyes(const test::XvfbServer& xvfb) {
    auto options = xvfb.clientOptions();
    options.discardErrors = true;
    return std::make_unique<SpawnedProcess>(std::vector<std::string>{"xeyes", "-geometry", "200x150+300+200"},
                                            std::move(options));
}

class StageControllerOnOpenbox : public test::OpenboxSuite {
protected:
    static test::X11StageOptions options() {
        test::X11StageOptions o;
        o.timings.display.removalSettle = 50ms;
        o.pointer = true;
        return o;
    }
    template <typename T>
    T run(asio::awaitable<T> work) {
        return rig.run(std::move(work));
    }
    template <typename F>
    auto onMain(F f) {
        return rig.onMain(std::move(f));
    }
    void SetUp() override {
        run(stage->prepare());
        auto bounds = onMain([&] { return stage->stageBounds(); });
        ASSERT_TRUE(bounds);
        stageBounds = *bounds;
    }
    std::optional<AXWindow> firstWindow(pid_t pid) { return rig.firstWindow(pid); }
    bool movesTo(const AXWindow& w, const Rect& frame) {
        return eventually([&] {
            auto now = w.frame();
            return now && near(*now, frame);
        });
    }
    // As presenting leaves a window: its home read (unless given), on every desktop,
    // moved onto the stage.
    Home takeOntoStage(const AXWindow& w, Point offset, std::optional<Home> given = std::nullopt) {
        auto frame = w.frame();
        EXPECT_TRUE(frame);
        const Home home = given.value_or(Home{frame.value_or(Rect{}), spaces.of(w.number())});
        onMain([&] { stage->place(w, home); });
        const Rect onStage = Rect::make(stageBounds.minX() + offset.x, stageBounds.minY() + offset.y,
                                        frame->width(), frame->height());
        w.setFrame(onStage);
        EXPECT_TRUE(movesTo(w, onStage));
        EXPECT_TRUE(eventually([&] { return !system->describe(w.number())->desktop; })) << "not on every desktop";
        return home;
    }
    // xeyes (it names no pid) and a window of the test program.
    void openClients() {
        xeyes = startXeyes(xvfb());
        helper = std::make_unique<TestWindows>(xvfb());
        helper->open("main", "size 500x300 at 600,400");
        eyes = firstWindow(xeyes->pid());
        window = firstWindow(helper->pid());
    }
    std::size_t unsettled() { return onMain([&] { return stage->unsettled().size(); }); }

    // The clients outlive the rig, whose end takes the stage away.
    std::unique_ptr<SpawnedProcess> xeyes;
    std::unique_ptr<TestWindows> helper;
    std::optional<AXWindow> eyes, window;
    test::X11Stage rig{xvfb(), options()};
    // The rig's parts under the names the cases use.
    const std::shared_ptr<platform::X11Connection>& x11 = rig.x11;
    const std::shared_ptr<platform::X11VirtualMonitors>& monitors = rig.monitors;
    const std::shared_ptr<platform::X11WindowSystem>& system = rig.system;
    const std::shared_ptr<WindowAccess>& access = rig.access;
    const std::shared_ptr<platform::XTestInputSink>& pointer = rig.pointer;
    // A reference to the rig's pointer, like its neighbours: it adds no owner, so the end of the
    // rig can still take the stage away while the clients run.
    std::shared_ptr<LiveStageController>& stage = rig.stage;
    // Members are initialised in the order of their declaration, so this line must stay below
    // access, and access below the rig.
    Spaces spaces{access};
    Rect stageBounds;
};

TEST_F(StageControllerOnOpenbox, SendingAllHomeReturnsFramesAndDesktopsInOneTrip) {
    openClients();
    ASSERT_TRUE(eyes && window);
    const Home eyesHome = takeOntoStage(*eyes, {100, 100});
    const Home windowHome = takeOntoStage(*window, {400, 200});
    ASSERT_EQ(eyesHome.space, 0u);
    ASSERT_EQ(windowHome.space, 0u);

    LogCapture log;
    run(stage->sendAllHome());
    EXPECT_TRUE(movesTo(*eyes, eyesHome.frame)) << describe(eyes->frame().value_or(Rect{}));
    EXPECT_TRUE(movesTo(*window, windowHome.frame)) << describe(window->frame().value_or(Rect{}));
    EXPECT_TRUE(eventually([&] { return system->describe(eyes->number())->desktop == 0u; }));
    EXPECT_TRUE(eventually([&] { return system->describe(window->number())->desktop == 0u; }));
    EXPECT_EQ(unsettled(), 0u);
    EXPECT_TRUE(onMain([&] { return stage->placed().empty(); }));
    EXPECT_TRUE(log.lines().empty()) << log;
}

// The home asks for 640x480 while the window insists on 400x300. Sending home therefore restores
// the position only, logs one notice and keeps the window on the unsettled list. A later
// settleWindows that finds it on screen sets the frame once more and drops it from the list,
// whatever size it then has.
TEST_F(StageControllerOnOpenbox, AFixedSizeWindowIsUnsettledAndSetWhenItShowsAgain) {
    TestWindows helper(xvfb());
    helper.open("fixed", "fixed 400x300 at 500,300");
    auto window = firstWindow(helper.pid());
    ASSERT_TRUE(window);
    takeOntoStage(*window, {100, 100}, Home{Rect::make(300, 200, 640, 480), 0});  // a size it refuses

    LogCapture log;
    run(stage->sendAllHome());
    std::size_t lines = 0;
    const std::string expected =
        "A window of pid " + std::to_string(helper.pid()) + " gets its size back when it next shows";
    // Matching lines are counted instead of searched for, so a notice given twice fails the case
    // as well.
    for (const auto& l : log.lines()) lines += l == LogLine{LogLevel::notice, "host", expected};
    EXPECT_EQ(lines, 1u) << log;
    ASSERT_EQ(unsettled(), 1u);
    // The size is read back from the window, since the frame it reports need not be the 400x300 it
    // was opened with.
    const Size fixed = window->frame()->size;
    EXPECT_NEAR(window->frame()->minX(), 300, 2);

    // Moved away and hidden: it stays on the list until it shows again.
    const Rect away = Rect::make(900, 600, fixed.width, fixed.height);
    // Without this move the window would already sit at 300,200, and the last check would pass
    // even if settleWindows did nothing.
    window->setFrame(away);
    ASSERT_TRUE(movesTo(*window, away));
    window->minimize();
    // Minimizing takes effect late. Were settleWindows called before the window is seen to be
    // gone, it could still find it showing and settle it too early.
    ASSERT_TRUE(eventually([&] { return !window->isOnScreen(); }));
    onMain([&] { stage->settleWindows(); });
    EXPECT_EQ(unsettled(), 1u);
    window->raise();
    ASSERT_TRUE(eventually([&] { return window->isOnScreen(); }));
    onMain([&] { stage->settleWindows(); });
    EXPECT_EQ(unsettled(), 0u);
    EXPECT_TRUE(movesTo(*window, Rect::make(300, 200, fixed.width, fixed.height)));
}

TEST_F(StageControllerOnOpenbox, TheIdleStageSendsThePointerToTheMainDisplay) {
    pointer->movePointer({stageBounds.minX() + 300, stageBounds.minY() + 200});
    // The pointer must be seen on the stage first, so that its later position is the work of
    // guardIdle.
    ASSERT_TRUE(eventually([&] {
        auto at = pointer->pointerPosition();
        return at && stageBounds.contains({at->x, at->y});
    }));
    onMain([&] { stage->guardIdle(); });
    // The centre of the main display: 1920 / 2 = 960 and 1080 / 2 = 540.
    EXPECT_TRUE(eventually([&] { return pointer->pointerPosition() == platform::DesktopPoint{960, 540}; }));
}

// A panel of this process along the top of the main display.
class TopPanel {
public:
    TopPanel(platform::X11Connection& x11, std::uint32_t height) : x11_(x11) {
        xcb_connection_t* c = x11.raw();
        window_ = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, x11.root(), 0, 0, 1920, std::uint16_t(height), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, x11.screen().root_visual, 0, nullptr);
        // Type and strut are set before the window is mapped, so the window manager finds both
        // when it first handles the panel.
        const xcb_atom_t dock = x11.atom("_NET_WM_WINDOW_TYPE_DOCK");
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window_, x11.atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1,
                            &dock);
        // Left, right, top and bottom come first, followed by a start and an end for each of them
        // in that order. Only the top is reserved: height at index 2, and its span from x 0 to
        // 1919 at indexes 8 and 9. The end is inclusive, hence 1919 for a display 1920 wide.
        const std::uint32_t strut[12] = {0, 0, height, 0, 0, 0, 0, 0, 0, 1919, 0, 0};
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window_, x11.atom("_NET_WM_STRUT_PARTIAL"), XCB_ATOM_CARDINAL,
                            32, 12, strut);
        xcb_map_window(c, window_);
        // xcb keeps requests in a buffer; without the flush the panel might not reach the server
        // while the case waits for its strut.
        xcb_flush(c);
    }
    // The connection belongs to the rig and lives on after the panel, so the server would keep the
    // window, and with it the reserved strip, if it were not destroyed here.
    ~TopPanel() {
        xcb_destroy_window(x11_.raw(), window_);
        xcb_flush(x11_.raw());
    }

private:
    // Held by reference: the connection must outlive the panel, because the destructor still sends
    // requests over it.
    platform::X11Connection& x11_;
    xcb_window_t window_;
};

TEST_F(StageControllerOnOpenbox, StrangersAreEvictedToTheirHomeOrTheFallbackFrame) {
    TopPanel panel(*x11, 30);
    // The fallback frame depends on the strut. Without the panel the unknown window would be
    // centred at y (1080 - 325) / 2 = 377.5; with it, at 30 + (1050 - 325) / 2 = 392.5.
    ASSERT_TRUE(eventually([&] { return !system->struts().empty(); }));
    TestWindows helper(xvfb());
    const auto first = helper.open("remembered", "size 500x300 at 100,100");
    const auto second = helper.open("unknown", "size 500x300 at 700,100");
    // Both windows belong to one pid, so they are built from the numbers that open returned;
    // firstWindow could give only one of them.
    AXWindow remembered(access, first, helper.pid()), unknown(access, second, helper.pid());
    // A palette counts among the ordinary windows, a dock does not.
    EXPECT_EQ(system->describe(helper.open("palette", "type utility size 100x100"))->type,
              platform::WindowType::utility);
    EXPECT_EQ(system->describe(helper.open("dock", "type dock size 100x30"))->type, platform::WindowType::other);
    ASSERT_TRUE(eventually([&] { return remembered.isOnScreen() && unknown.isOnScreen(); }));
    const Home home{Rect::make(200, 300, 502, 325), 0};
    // The home is remembered without placing the window, so the controller knows where it belongs
    // but did not bring it to the stage itself. That makes it a stranger there, yet one with a
    // home to return to.
    onMain([&] { stage->rememberHome(home, remembered); });
    for (auto [w, x] : {std::pair{remembered, 50.0}, std::pair{unknown, 500.0}}) {
        const Rect at = Rect::make(stageBounds.minX() + x, stageBounds.minY() + 50, 502, 325);
        w.setFrame(at);
        // Both windows must have arrived before guardIdle runs, or it would find nothing to evict.
        ASSERT_TRUE(movesTo(w, at));
    }

    onMain([&] { stage->guardIdle(); });
    EXPECT_TRUE(movesTo(remembered, home.frame)) << describe(remembered.frame().value_or(Rect{}));
    // Centred in the main display below the panel: (0, 30, 1920, 1050).
    EXPECT_TRUE(movesTo(unknown, Rect::make(709, 392.5, 502, 325))) << describe(unknown.frame().value_or(Rect{}));
}

TEST_F(StageControllerOnOpenbox, FocusGoesBackToTheApplicationThatHadIt) {
    TestWindows before(xvfb());
    const auto id = before.open("main", "size 400x300 at 100,100");
    AXWindow previous(access, id, before.pid());
    TestWindows brought(xvfb());
    AXWindow presented(access, brought.open("main", "size 400x300 at 700,100"), brought.pid());
    // openbox may hand the newer window the focus when it maps it: the earlier one takes it back.
    ASSERT_TRUE(eventually([&] { return presented.isOnScreen(); }));
    // The outer wait repeats the raise, the inner one waits for its effect. One raise would not
    // do, as a late focus change by openbox can undo it.
    ASSERT_TRUE(eventually([&] {
        previous.raise();
        if (!eventually([&] { return system->activeWindow() == id; })) return false;
        // Still so a moment later: openbox's late focus of the new window has come and gone.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return system->activeWindow() == id;
    }));

    // This must come while the earlier window still has the focus: the controller notes who has it
    // now, before the application with the given pid takes over.
    onMain([&] { stage->noteFocus(brought.pid()); });
    EXPECT_EQ(onMain([&] { return stage->focusBefore(); }), before.pid());
    presented.raise();  // the stage brings it forward
    ASSERT_TRUE(eventually([&] { return system->activeWindow() == presented.number(); }));

    onMain([&] { stage->returnFocus(); });
    EXPECT_TRUE(eventually([&] { return system->activeWindow() == id; }));
    // Returning the focus uses up the note, so a second return has no old application to bring
    // forward.
    EXPECT_EQ(onMain([&] { return stage->focusBefore(); }), std::nullopt);
}

TEST_F(StageControllerOnOpenbox, RemovingTheStageLeavesNoWindowOutsideTheMonitors) {
    openClients();
    ASSERT_TRUE(eyes && window);
    takeOntoStage(*eyes, {100, 100});
    const Rect windowHome = *window->frame();
    // The helper's window goes straight to a desktop that does not show.
    takeOntoStage(*window, {400, 200}, Home{windowHome, 1});
    run(stage->sendAllHome());
    EXPECT_TRUE(eventually([&] { return system->describe(window->number())->desktop == 1u; }));
    EXPECT_FALSE(window->isMinimized());
    EXPECT_EQ(system->currentDesktop(), 0u);
    takeOntoStage(*eyes, {100, 100});

    run(stage->remove());
    auto listed = monitors->monitors();
    ASSERT_TRUE(listed);
    for (const auto& m : *listed) EXPECT_NE(m.name, "ORW-0001");
    const Rect physical[] = {Rect::make(0, 0, 1920, 1080), Rect::make(1920, 0, 1280, 1024)};
    for (const auto& w : {*eyes, *window}) {
        auto frame = w.frame();
        ASSERT_TRUE(frame);
        EXPECT_TRUE(std::any_of(std::begin(physical), std::end(physical), [&](const Rect& m) {
            return m.intersects(*frame);
        })) << describe(*frame);
    }
    EXPECT_TRUE(movesTo(*window, windowHome));
    EXPECT_FALSE(window->isMinimized());
    EXPECT_EQ(system->describe(window->number())->desktop, 1u);
}

TEST_F(StageControllerOnOpenbox, WindowsOnTheStageMoveWithIt) {
    TestWindows helper(xvfb());
    helper.open("main", "size 500x300 at 600,400");
    auto window = firstWindow(helper.pid());
    ASSERT_TRUE(window);
    takeOntoStage(*window, {150, 100});
    const Rect before = *window->frame();

    // With the second monitor gone the right edge of the displays falls from 3200 to 1920, while
    // the lower edge stays at 1080. The stage and the window on it should both shift left by 1280
    // and keep their y.
    xvfb().setMonitors({{"phys0", 0, 0, 1920, 1080, true}});
    const bool moved = onMain([&] { return stage->keepAwayFromPhysicalDisplays(); });
    // The second monitor comes back before any assertion can end the case, so a failure does not
    // leave the server with one display. The stage stays put until it is asked to move again, so
    // the checks below still see its place for one monitor.
    xvfb().setMonitors({{"phys0", 0, 0, 1920, 1080, true}, {"phys1", 1920, 0, 1280, 1024, false}});
    ASSERT_TRUE(moved);
    const auto after = onMain([&] { return stage->stageBounds(); });
    ASSERT_TRUE(after);
    EXPECT_EQ(after->origin, (Point{1920, 1080}));
    EXPECT_TRUE(movesTo(*window, Rect::make(before.minX() - 1280, before.minY(), before.width(), before.height())))
        << describe(window->frame().value_or(Rect{}));
    // Lets the stage follow the restored second monitor.
    onMain([&] { return stage->keepAwayFromPhysicalDisplays(); });
}

}  // namespace
}  // namespace orvo
