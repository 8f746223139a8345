// The stage laid out on a real Xvfb with openbox, and real windows fitted into its
// window area. X11 monitors have one pixel per point: the stream carries the stage's
// own pixels, never more.
#include <gtest/gtest.h>

#include <chrono>

#include "hostkit/stage/live_stage_controller.h"
#include "stage_rig.h"
#include "support/engine_rig.h"
#include "support/window_manager_fixture.h"
#include "support/spawned_process.h"
#include "support/test_windows.h"
#include "support/x11_stage.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using FitResult = LiveStageController::FitResult;
using test::quality;
using test::eventually;
using test::TestWindows;

// Uses the controller's own comparison, so these tests accept a frame exactly when the
// controller's matching does.
bool near(const Rect& a, const Rect& b) { return LiveStageController::matches(a, b); }

// Failure messages read the frame afresh, and it may be gone by then; an empty one prints as nil
// and is not dereferenced.
std::string describe(const std::optional<Rect>& r) { return r ? traceRect(*r) : "nil"; }

class StageLayoutOnOpenbox : public test::OpenboxSuite {
protected:
    // Static because it runs while the fixture is still being constructed, as an argument to the
    // rig's initializer, and so must not touch fixture state.
    static test::X11StageOptions options() {
        test::X11StageOptions o;
        o.timings.display.removalSettle = 50ms;
        // A loaded machine may take longer than the usual 0.6 s to move a window.
        o.timings.settleWaits = 40;
        return o;
    }
    // Preparation runs to its end before each test body, so the tests can lay out the stage
    // straight away.
    void SetUp() override { rig.run(stage->prepare()); }
    StreamGeometry layout(Viewport viewport, Quality quality, bool desktop) {
        return rig.run(stage->layout(viewport, quality, desktop));
    }
    // The controller's state is read through onMain and comes back as a copy, so a test can keep
    // it while the stage goes on working.
    Rect area() {
        return rig.onMain([&] { return stage->windowArea; });
    }
    // Without a stage this gives an empty rectangle, so a missing stage fails the size comparison
    // instead of dereferencing an empty optional.
    Rect bounds() {
        return rig.onMain([&] { return stage->stageBounds().value_or(Rect{}); });
    }
    std::optional<AXWindow> firstWindow(pid_t pid) { return rig.firstWindow(pid); }
    FitResult fit(const AXWindow& w) { return rig.run(stage->fit(w)); }
    template <typename F>
    auto onMain(F f) {
        return rig.onMain(std::move(f));
    }

    // Declared before the reference below, which binds to a member of this rig; keep the two in
    // this order.
    test::X11Stage rig{xvfb(), options()};
    // An alias for the rig's pointer, not a second owner: it adds no reference count and ends with
    // the rig.
    std::shared_ptr<LiveStageController>& stage = rig.stage;
};


// In window mode the stage is 6 points taller than the source, 840 for 834. The zoomed row scales
// the 1000x700 viewport by 1.5 to reach the 1500 minimum: 1500x1050, with the stage at 1056. Half
// resolution turns 1194x834 into 597x417, and the expected 596x416 are the even numbers below. A
// viewport scale of 2 does not double the pixels.
TEST_F(StageLayoutOnOpenbox, TheStageMonitorTakesTheLayoutsSizeAndStreamsItsOwnPixels) {
    const struct Case {
        const char* name;
        Viewport viewport;
        Quality quality;
        bool desktop;
        std::optional<Size> minimum;
        Size stage;
        Rect source;
        std::int64_t pixelWidth, pixelHeight;
    } cases[] = {
        // No panel on the stage: no band, so the second pass drops it.
        {"window", {1194, 834, 2}, quality(false), false, {}, {1194, 840}, Rect::make(0, 0, 1194, 834), 1194, 834},
        {"window with menu bar", {1194, 834, 2}, quality(true), false, {}, {1194, 840}, Rect::make(0, 0, 1194, 834),
         1194, 834},
        {"zoomed window", {1000, 700, 2}, quality(false), false, Size{1500, 700}, {1500, 1056},
         Rect::make(0, 0, 1500, 1050), 1500, 1050},
        {"desktop", {1194, 834, 2}, quality(false), true, {}, {1194, 834}, Rect::make(0, 0, 1194, 834), 1194, 834},
        {"desktop at half resolution", {1194, 834, 1}, quality(false, 0.5), true, {}, {1194, 834},
         Rect::make(0, 0, 1194, 834), 596, 416},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One stage serves all rows, so the minimum is set even when empty: otherwise the 1500 of
        // the zoomed row would carry over into the desktop rows.
        onMain([&] { stage->setWindowMinimum(c.minimum); });
        const auto g = layout(c.viewport, c.quality, c.desktop);
        const Rect stageBounds = bounds();
        EXPECT_EQ(stageBounds.size, c.stage);
        EXPECT_EQ(g.displayID, onMain([&] { return *stage->display().displayID(); }));
        EXPECT_EQ(g.sourceRect, c.source);
        // The source rectangle counts from the stage's own corner; the global one is the same
        // rectangle moved by the stage's position among the monitors.
        EXPECT_EQ(g.globalRect, Rect::make(stageBounds.minX() + c.source.minX(), stageBounds.minY() + c.source.minY(),
                                           c.source.width(), c.source.height()));
        EXPECT_EQ(g.pixelWidth, c.pixelWidth);
        EXPECT_EQ(g.pixelHeight, c.pixelHeight);
        // The window area leaves out the lowest 6 points of the stage. Desktop rows have no such
        // strip, their stage being as tall as the source.
        if (!c.desktop) {
            EXPECT_EQ(area(), Rect::make(stageBounds.minX(), stageBounds.minY(), c.stage.width, c.stage.height - 6));
        }
    }
}

TEST_F(StageLayoutOnOpenbox, AnAcceptingWindowFitsInOneTry) {
    layout({1194, 834, 2}, quality(false), false);
    TestWindows helper(xvfb());
    helper.open("main", "size 500x300 at 600,400");
    auto w = firstWindow(helper.pid());
    ASSERT_TRUE(w);
    // An empty result means neither a note nor a minimum: the window took the size it was asked
    // for.
    EXPECT_EQ(fit(*w), FitResult{});
    // Compared at once, without polling, so fit must not return before the window has reached its
    // place.
    EXPECT_TRUE(near(*w->frame(), area())) << describe(w->frame());
}

// The 1400x900 minimum exceeds the 1194x834 area both ways, so the fit has to report a size that a
// later layout could be given as its window minimum.
TEST_F(StageLayoutOnOpenbox, AWindowLargerThanTheAreaNamesTheMinimumItNeeds) {
    layout({1194, 834, 2}, quality(false), false);
    TestWindows helper(xvfb());
    helper.open("main", "size 1400x900 min 1400x900 at 100,100");
    auto w = firstWindow(helper.pid());
    ASSERT_TRUE(w);
    const auto result = fit(*w);
    EXPECT_EQ(result.note, SourceNote::windowSizeLimited);
    ASSERT_TRUE(result.minimum);
    EXPECT_GE(result.minimum->width, 1400);
    EXPECT_GE(result.minimum->height, 900);
    const Rect a = area();
    // Asked for the area itself; it keeps its size from the area's corner.
    EXPECT_TRUE(eventually([&] {
        auto f = w->frame();
        return f && std::abs(f->minX() - a.minX()) <= 2 && std::abs(f->minY() - a.minY()) <= 2;
    })) << describe(w->frame());
    // The reported minimum has to be the size the window really took, not just some value above
    // the 1400x900 it was opened with.
    EXPECT_NEAR(w->frame()->width(), result.minimum->width, 1);
    EXPECT_NEAR(w->frame()->height(), result.minimum->height, 1);
}

TEST_F(StageLayoutOnOpenbox, AFixedSmallerWindowIsCentredWithoutAMinimum) {
    layout({1194, 834, 2}, quality(false), false);
    TestWindows helper(xvfb());
    helper.open("fixed", "fixed 400x300 at 100,100");
    auto w = firstWindow(helper.pid());
    ASSERT_TRUE(w);
    // The note comes without a minimum, since a larger stage would not help a window that is
    // already smaller than the area and cannot grow.
    EXPECT_EQ(fit(*w), (FitResult{SourceNote::windowSizeLimited, std::nullopt}));
    const Rect a = area();
    // Centring is worked out from the frame's real size after the fit. For a frame of exactly
    // 400x300 in the 1194x834 area, the margins are 397 at the sides and 267 above and below.
    const Size size = w->frame()->size;
    const Rect centred = Rect::make(a.center().x - size.width / 2, a.center().y - size.height / 2, size.width,
                                    size.height);
    EXPECT_TRUE(eventually([&] { return w->frame() && near(*w->frame(), centred); }))
        << describe(w->frame()) << " vs " << traceRect(centred);
}

TEST_F(StageLayoutOnOpenbox, XtermWithinOneCellOfTheAreaFits) {
    layout({1194, 834, 2}, quality(false), false);
    auto options = xvfb().clientOptions();
    // Has to be set before the options are moved into the process below.
    options.discardErrors = true;
    test::SpawnedProcess xterm({"xterm", "-geometry", "80x24+100+100"}, std::move(options));
    auto w = firstWindow(xterm.pid());
    ASSERT_TRUE(w);
    // Its cells never add up to the area exactly: short of it by less than one, it fits.
    EXPECT_EQ(fit(*w), FitResult{});
    const Rect a = area();
    const Size cell = *w->resizeIncrement();
    // An increment of 1 would mean no real cells, and the test would no longer show that falling
    // short by part of a cell is accepted.
    EXPECT_GT(cell.width, 1);
    EXPECT_TRUE(eventually([&] {
        auto f = w->frame();
        // Bounded on both sides: at most 1 over the area, and short of it by less than a cell.
        // With a cell 6 wide, a width from above 1188 up to 1195 passes.
        return f && f->width() <= a.width() + 1 && f->height() <= a.height() + 1 && std::abs(f->minX() - a.minX()) <= 2 && std::abs(f->minY() - a.minY()) <= 2 &&
               f->width() > a.width() - cell.width && f->height() > a.height() - cell.height;
    })) << describe(w->frame()) << " in " << traceRect(a);
}

}  // namespace
}  // namespace orvo
