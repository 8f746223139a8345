// Source requests: the apply for windows, the desktop and displays, the lock screen, the
// test pattern, the reports, and applies that meet the session's end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hostkit/stage/stage_failure.h"
#include "session_harness.h"

namespace orvo::test {
namespace {

using ::testing::ElementsAre;
using Op = MemoryStageController::Operation;

// Begins a session and reads its welcome before each test, so the next sourceState a test reads
// answers its own request.
class HostSessionApplyTest : public ::testing::Test {
protected:
    void SetUp() override {
        session = h.begin(tablet);
        tablet.expect(C::welcome);
    }

    // Returns a copy, because the message it is taken from is a temporary that ends with the
    // statement.
    SourceState nextState() { return *tablet.expect(C::sourceState).get<C::sourceState>(); }

    // The stage's calls that lay out or present.
    std::vector<std::string> stageWork() {
        // Keeps the order of the calls and drops the other names, so a result of just "clearStage"
        // also proves that no layout or present ran.
        std::vector<std::string> out;
        for (auto& c : h.stage->calls())
            if (c == "layout" || c == "present" || c == "clearStage") out.push_back(c);
        return out;
    }

    // Declared first and so destroyed last: the session pointer and the tablet go before the
    // harness they were used with.
    SessionHarness h;
    TabletPeer tablet;
    std::shared_ptr<HostSession> session;
};

TEST_F(HostSessionApplyTest, AWindowThatNeedsMoreRoomIsAppliedTwiceAndItsMinimumKept) {
    const Size minimum{1500, 1000};
    // The queued answer serves the first present and asks for more room; the one set next serves
    // every later present and asks for none, which ends the repetition after the second round.
    h.stage->queuePresentation({"Big Window", std::nullopt, minimum});
    h.stage->setPresentation({"Big Window", std::nullopt, std::nullopt});
    const Source big = Source::app("com.example.big", 7);
    tablet.send(Control::setSource(big));

    SourceState state = nextState();
    EXPECT_EQ(state.source, big);
    EXPECT_EQ(state.title, "Big Window");
    EXPECT_EQ(state.note, std::nullopt);
    // 2360 pixels over 1180 points of content is the view's scale of 2.
    EXPECT_EQ(state.pixelWidth, 2360);
    EXPECT_EQ(state.contentWidth, 1180);
    auto layouts = h.stage->layouts();
    ASSERT_EQ(layouts.size(), 2u);
    // The first layout cannot know the minimum, since only the present that follows it tells. The
    // second layout gets that answer.
    EXPECT_EQ(layouts[0].windowMinimum, std::nullopt);
    EXPECT_FALSE(layouts[0].desktop);
    EXPECT_EQ(layouts[1].windowMinimum, minimum);
    EXPECT_EQ(h.stage->presents().size(), 2u);
    EXPECT_EQ(h.stage->presents()[1], (MemoryStageController::PresentCall{"com.example.big", 7}));
    EXPECT_EQ(h.pipeline->configured().size(), 2u);
    // Input goes to the area at x 8192, where the layout put the content, and not to a rectangle
    // at the origin.
    EXPECT_EQ(h.injector->area(), Rect::make(8192, 0, 1180, 820));

    // The same source again (a new viewport) starts with the known minimum.
    tablet.send(Control::setViewport(Viewport{1024, 768, 2}));
    // The state is reported after the layout, so once it is read the new entry is in the list.
    nextState();
    layouts = h.stage->layouts();
    ASSERT_EQ(layouts.size(), 3u);
    EXPECT_EQ(layouts[2].windowMinimum, minimum);
    EXPECT_EQ(layouts[2].viewport, (Viewport{1024, 768, 2}));

    // Another window of the same application clears it first.
    tablet.send(Control::setSource(Source::app("com.example.big", 8)));
    // The minimum belongs to window 7. Window 8 must not inherit it, though the application is the
    // same.
    nextState();
    layouts = h.stage->layouts();
    ASSERT_EQ(layouts.size(), 4u);
    EXPECT_EQ(layouts[3].windowMinimum, std::nullopt);
}

TEST_F(HostSessionApplyTest, TheStagesNoteWinsOverTheDefaultOne) {
    // The first flag is screen recording, the second accessibility. With only the second missing,
    // sources are still applied and the missing permission becomes the default note.
    h.platform.access->setAccess(true, false);
    h.stage->setPresentation({std::nullopt, SourceNote::appNotFound, std::nullopt});
    tablet.send(Control::setSource(Source::app("com.example.gone")));
    EXPECT_EQ(nextState().note, SourceNote::appNotFound);
    // With no note from the stage, the default shows again; the earlier appNotFound must not
    // linger.
    h.stage->setPresentation({"Window", std::nullopt, std::nullopt});
    tablet.send(Control::setSource(Source::app("com.example.here")));
    EXPECT_EQ(nextState().note, SourceNote::missingAccessibility);
    tablet.send(Control::setSource(Source::desktop()));
    EXPECT_EQ(nextState().note, SourceNote::missingAccessibility);
}

TEST_F(HostSessionApplyTest, ADisplayIsNeverEncodedAboveItsOwnOrTheViewsPixels) {
    // The numbers are pixels and the display has two per point: x 3840 and 5120 by 2880 become x
    // 1920 and 2560 by 1440 in the expectations below.
    auto wide = SessionHarness::monitor(2, "Wide Display", 3840, 5120, 2880, false);
    h.platform.displays->setMonitors({SessionHarness::mainMonitor(), wide});
    const int changes = h.changes();
    tablet.send(Control::setSource(Source::display(2)));

    SourceState state = nextState();
    EXPECT_EQ(state.pixelWidth, 2360);
    // The view is 2360 pixels wide, so the height follows as 2360 * 1440 / 2560 = 1327.5, which
    // ends up as the even number 1326.
    EXPECT_EQ(state.pixelHeight, 1326);
    EXPECT_EQ(state.contentWidth, 2560);
    EXPECT_EQ(state.contentHeight, 1440);
    EXPECT_EQ(state.title, "Wide Display");
    auto configured = h.pipeline->configured();
    ASSERT_EQ(configured.size(), 1u);
    // The capture rectangle is relative to the display and starts at 0, while the injector's area
    // below is in desktop coordinates and starts at 1920.
    EXPECT_EQ(configured[0].first, (CaptureTarget{2, Rect::make(0, 0, 2560, 1440), 2360, 1326}));
    EXPECT_EQ(h.injector->area(), Rect::make(1920, 0, 2560, 1440));
    EXPECT_THAT(stageWork(), ElementsAre("clearStage"));
    // The change notice may come later than the state the tablet has already read, so it is waited
    // for.
    EXPECT_TRUE(eventually([&] { return h.changes() > changes; }));
}

// Nothing in the size arithmetic may reach an integer as a NaN or an infinity.
TEST_F(HostSessionApplyTest, ADisplayWithoutSizeStillGetsAnEncodableSize) {
    h.platform.displays->setMonitors({SessionHarness::mainMonitor(), SessionHarness::monitor(3, "Empty", 3840, 0, 0, false)});
    tablet.send(Control::setSource(Source::display(3)));
    SourceState state = nextState();
    // A display of 0 by 0 gives no ratio to scale by, and both sides come out as 16 instead of 0.
    EXPECT_EQ(state.pixelWidth, 16);
    EXPECT_EQ(state.pixelHeight, 16);
    tablet.send(Control::setViewport(Viewport{0, 0, 0}));  // 0 / 0 on the way
    state = nextState();
    EXPECT_EQ(state.pixelWidth, 16);
    EXPECT_EQ(state.pixelHeight, 16);
}

TEST_F(HostSessionApplyTest, AMissingDisplayFailsWithoutTouchingThePipeline) {
    tablet.send(Control::setSource(Source::display(99)));
    SourceState state = nextState();
    EXPECT_EQ(state.note, SourceNote::captureFailed);
    // Nothing was applied earlier in this session, so there is no older geometry to report and the
    // width is 0.
    EXPECT_EQ(state.pixelWidth, 0);
    EXPECT_TRUE(h.pipeline->configured().empty());
    // The stage is cleared even though the display is not found.
    EXPECT_THAT(stageWork(), ElementsAre("clearStage"));
}

TEST_F(HostSessionApplyTest, ALayoutFailureIsLoggedAndReportedAndKeepsTheOldGeometry) {
    // A first apply that works supplies the geometry the failing one has to keep.
    tablet.send(Control::setSource(Source::desktop()));
    SourceState first = nextState();
    h.stage->failLayouts(StageFailure::modeRejected("the mode was refused"));
    const int changes = h.changes();
    tablet.send(Control::setSource(Source::desktop()));
    SourceState state = nextState();
    EXPECT_EQ(state.note, SourceNote::captureFailed);
    EXPECT_EQ(state.pixelWidth, first.pixelWidth);
    // Built the same way as the failure the stage throws, so the test does not depend on how
    // what() words it.
    auto failure = StageFailure::modeRejected("the mode was refused");
    EXPECT_TRUE(h.logs.contains({LogLevel::error, "host", std::string("Applying source failed: ") + failure.what()}))
        << h.logs;
    EXPECT_TRUE(eventually([&] { return h.changes() > changes; }));
}

TEST_F(HostSessionApplyTest, APipelineFailureIsReportedAsACaptureFailure) {
    // Only the next configure throws. The layout before it succeeds, so the failure comes from the
    // pipeline alone.
    h.pipeline->configureScript.failNext(std::make_exception_ptr(StageFailure::cannotMakeDisplay("no capture")));
    tablet.send(Control::setSource(Source::desktop()));
    EXPECT_EQ(nextState().note, SourceNote::captureFailed);
    // The injector gets its area only once the pipeline is configured; a failed capture leaves no
    // place for input to go.
    EXPECT_EQ(h.injector->area(), std::nullopt);
}

TEST_F(HostSessionApplyTest, WithoutScreenRecordingNothingIsTouched) {
    h.platform.access->setAccess(false, true);
    tablet.send(Control::setSource(Source::desktop()));
    EXPECT_EQ(nextState().note, SourceNote::missingScreenRecording);
    tablet.send(Control::setSource(Source::display(1)));
    EXPECT_EQ(nextState().note, SourceNote::missingScreenRecording);
    // Not even clearStage ran, unlike for a missing display: the permission is checked before the
    // stage is used.
    EXPECT_TRUE(stageWork().empty());
    EXPECT_TRUE(h.pipeline->configured().empty());
}

TEST_F(HostSessionApplyTest, TheLockScreenStreamsTheMainDisplayAndRetriesAndUnlockReapplies) {
    tablet.send(Control::setSource(Source::desktop()));
    nextState();
    const int activity = h.platform.displaySleep->activityDeclarations();

    // Has to be in place before the lock, because locking starts a capture at once and that one is
    // meant to fail.
    h.pipeline->configureScript.failNext(std::make_exception_ptr(StageFailure::cannotMakeDisplay("locked out")));
    h.platform.sessionLock->setLocked(true);
    SourceState locked = nextState();
    EXPECT_EQ(locked.note, SourceNote::screenLocked);
    EXPECT_EQ(locked.title, std::nullopt);
    EXPECT_TRUE(h.logs.contains({LogLevel::error, "host",
                                 std::string("Capturing the lock screen failed: ") +
                                     StageFailure::cannotMakeDisplay("locked out").what()}));
    // The lock timer retries the capture, which works now.
    SourceState retried = nextState();
    EXPECT_EQ(retried.note, SourceNote::screenLocked);
    auto configured = h.pipeline->configured();
    // The pipeline also records a configure that throws, so the three are the desktop, the failed
    // capture and the retry.
    ASSERT_GE(configured.size(), 3u);
    // 2360 * 1080 / 1920 is again 1327.5 and becomes 1326; the whole main display is captured, not
    // the stage's area.
    EXPECT_EQ(configured.back().first, (CaptureTarget{1, Rect::make(0, 0, 1920, 1080), 2360, 1326}));
    EXPECT_EQ(retried.pixelWidth, 2360);
    EXPECT_GT(h.platform.displaySleep->activityDeclarations(), activity);
    // Once the capture runs the timer only keeps the display awake.
    EXPECT_TRUE(tablet.quietAbout(C::sourceState, 3 * h.timings().lockTimerInterval));
    // Read after the quiet period, when no retry is running, so the count below can only grow
    // through the unlock.
    auto layoutsWhileLocked = h.stage->layouts().size();

    h.platform.sessionLock->setLocked(false);
    // Unlocking yields two states: this one drops the lock note, the next one reports the source
    // applied anew.
    SourceState unlocked = nextState();
    EXPECT_EQ(unlocked.note, std::nullopt);
    SourceState reapplied = nextState();
    EXPECT_EQ(reapplied.source, Source::desktop());
    EXPECT_EQ(h.stage->layouts().size(), layoutsWhileLocked + 1);
    EXPECT_TRUE(h.log->contains("audio.resume"));
}

TEST_F(HostSessionApplyTest, OnlyReportsOfTheCurrentRequestReachTheTablet) {
    // Holds the first apply inside its layout, so the other two requests arrive while it is still
    // running.
    h.stage->gate(Op::layout).hold();
    tablet.send(Control::setSource(Source::desktop()));
    tablet.send(Control::setSource(Source::app("com.example.notes")));
    tablet.send(Control::setSource(Source::display(1)));
    ASSERT_TRUE(eventually([&] { return h.stage->gate(Op::layout).waiting() == 1; }));
    tablet.send(Control::requestIcon("sentinel"));
    // Messages are handled in order, so the icon lookup in the log proves that both later sources
    // were taken in before the gate opens.
    ASSERT_TRUE(h.log->waitFor("catalog.iconPNG sentinel", patience));
    h.stage->gate(Op::layout).release();
    // Three applies run in order; the first reports nothing (its source was replaced), the
    // two behind it each apply what is current when they start: the display.
    EXPECT_EQ(nextState().source, Source::display(1));
    EXPECT_EQ(nextState().source, Source::display(1));
    EXPECT_TRUE(tablet.quietAbout(C::sourceState, 300ms));
    // The one layout is the desktop's. The application was replaced before its apply started, so
    // it was never laid out or presented.
    EXPECT_EQ(h.stage->layouts().size(), 1u);
    EXPECT_TRUE(h.stage->presents().empty());
    // The replaced desktop apply still configures the pipeline after its layout; only its report
    // is held back.
    EXPECT_EQ(h.pipeline->configured().size(), 3u);
}

TEST_F(HostSessionApplyTest, AnApplyInFlightAtTheEndTouchesNothingAfterIt) {
    h.stage->gate(Op::layout).hold();
    tablet.send(Control::setSource(Source::desktop()));
    // The apply has to be inside the layout before the tablet closes, otherwise the test would not
    // catch one in flight.
    ASSERT_TRUE(eventually([&] { return h.stage->gate(Op::layout).waiting() == 1; }));
    tablet.send(Control::setSource(Source::app("com.example.queued")));  // queued behind it
    tablet.send(Control::requestIcon("sentinel"));
    ASSERT_TRUE(h.log->waitFor("catalog.iconPNG sentinel", patience));
    tablet.close();
    ASSERT_TRUE(h.waitEnded());
    // Taken after the end, so calls the ending itself makes on the stage are already counted.
    auto stageCalls = h.stage->calls();
    h.stage->gate(Op::layout).release();
    // The released apply and the one behind it resume through a few hops on the main executor.
    for (int i = 0; i < 20; ++i) h.settle();
    EXPECT_EQ(h.stage->calls(), stageCalls);
    // The layout returns into an ended session, and the apply stops there instead of going on to
    // the pipeline and the injector.
    EXPECT_TRUE(h.pipeline->configured().empty());
    EXPECT_EQ(h.injector->area(), std::nullopt);
}

TEST(HostSessionTestPatternTest, TheViewportDecidesTheSizeWhateverTheSource) {
    SessionHarness h;
    TabletPeer tablet;
    Hello hello = TabletPeer::hello();
    hello.viewport = Viewport{1180, 820, 2};
    // 1180 * 2 * 0.5 = 1180 and 820 * 2 * 0.5 = 820, so pixels and points come out equal below.
    hello.quality.resolutionScale = 0.5;
    h.platform.access->setAccess(false, false);  // a pattern needs no permission
    h.begin(tablet, hello, FrameSourceKind::testPattern);
    tablet.expect(C::welcome);
    EXPECT_EQ(h.pipeline->kind(), FrameSourceKind::testPattern);
    const int changes = h.changes();
    tablet.send(Control::setSource(Source::app("com.example.any")));
    SourceState state = *tablet.expect(C::sourceState).get<C::sourceState>();
    EXPECT_EQ(state.title, "Test pattern");
    EXPECT_EQ(state.note, std::nullopt);
    EXPECT_EQ(state.pixelWidth, 1180);
    EXPECT_EQ(state.pixelHeight, 820);
    EXPECT_EQ(state.contentWidth, 1180);
    // The pattern belongs to no display, so the target carries display 0 and an area at the
    // origin.
    EXPECT_EQ(h.pipeline->configured().at(0).first, (CaptureTarget{0, Rect::make(0, 0, 1180, 820), 1180, 820}));
    EXPECT_TRUE(h.stage->layouts().empty());
    // Unlike the apply of a display or desktop, a pattern raises no change notice.
    EXPECT_EQ(h.changes(), changes);

    // A viewport without finite sides still gives an encodable size.
    h.pipeline->configureScript.failNext(std::make_exception_ptr(StageFailure::cannotMakeDisplay("pattern")));
    // 1e308 * 1e308 overflows a double to infinity, and so does 820 * 1e308. The size must fall
    // back to 16 before it becomes an integer.
    tablet.send(Control::setViewport(Viewport{1e308, 820, 1e308}));
    state = *tablet.expect(C::sourceState).get<C::sourceState>();
    EXPECT_EQ(state.title, "Test pattern");
    // The failed configure is recorded as well, so the size it was asked for can be read at index
    // 1.
    EXPECT_EQ(h.pipeline->configured().at(1).first.pixelWidth, 16);
}

}  // namespace
}  // namespace orvo::test
