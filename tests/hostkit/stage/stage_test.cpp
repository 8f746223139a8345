// The stage parts the server and the session call: the program's stage without virtual
// displays, and the in-memory stage that tests steer.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "common/log/log_capture.h"
#include "hostkit/stage/memory_stage.h"
#include "hostkit/stage/stage_unavailable.h"
#include "platform/memory/memory_platform.h"
#include "platform/virtual_display_identity.h"
#include "stage_rig.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;

using test::complete;

// Exercises two sets of stage parts through the calls their users make: the one for a machine
// where no display can be made, and the in-memory one that is told what to answer. Most coroutines
// go through complete, which gives each its own context and rethrows its failure, so a case reads
// as plain sequential code. The held layout drives a context itself, because there the coroutine
// has to be left suspended halfway. Where log lines are checked, the LogCapture is made before the
// call that should write them.
const Viewport kViewport{1180, 820, 2};

// Size is the same for each monitor, so the cases differ in name, vendor and product only. Left
// out, vendor and product are 0, unlike the displays that carry our own vendor number.
platform::Monitor monitor(std::string name, std::uint16_t vendor = 0, std::uint16_t product = 0) {
    platform::Monitor m;
    m.name = std::move(name);
    m.width = 1920;
    m.height = 1080;
    m.vendor = vendor;
    m.product = product;
    return m;
}

constexpr const char* kNoXDisplay = "there is no X display, so there is nothing to show";

TEST(UnavailableStage, PrepareLogsWhyNoStageDisplayCanBeMade) {
    LogCapture log;
    UnavailableStageController stage(kNoXDisplay);
    complete(stage.prepare());
    // The line is a fixed beginning followed by the reason given to the constructor, so the text
    // here has to change together with kNoXDisplay.
    EXPECT_TRUE(log.contains({LogLevel::error, "host",
                              "Could not make the stage display: there is no X display, so there is nothing to show"}))
        << log;
}

TEST(UnavailableStage, LayoutFailsAndTheRestHasNothingToDo) {
    UnavailableStageController stage(kNoXDisplay);
    for (bool desktop : {true, false}) {
        try {
            complete(stage.layout(kViewport, Quality::balanced, desktop));
            // Reached only when no exception came out of complete. It records a failure without
            // ending the test, so the other value of desktop is still tried.
            ADD_FAILURE() << "layout succeeded";
        } catch (const StageFailure& failure) {
            // Equality does not look at the reason: cannotMakeDisplay() is made here without one.
            // The reason is therefore searched for in what() separately.
            EXPECT_EQ(failure, StageFailure::cannotMakeDisplay());
            EXPECT_NE(std::string(failure.what()).find(kNoXDisplay), std::string::npos) << failure.what();
        }
    }
    // Unlike layout, present answers instead of throwing, and the caller gets a note to show.
    auto presentation = complete(stage.present("org.example.app", std::nullopt));
    EXPECT_EQ(presentation.note, SourceNote::appHasNoWindow);
    EXPECT_EQ(presentation.needsMinimum, std::nullopt);
    // The minimum is kept and handed back although there is no display to apply it to.
    stage.setWindowMinimum(Size{800, 600});
    EXPECT_EQ(stage.windowMinimum(), (Size{800, 600}));
    stage.settleWindows();
    stage.guardIdle();
    stage.keepAwayFromPhysicalDisplays();
    stage.clearStage();
    complete(stage.sendAllHome());
    complete(stage.remove());
}

TEST(UnavailableStage, StandInFailsOnlyWhenOneIsCalledFor) {
    const auto vendor = VirtualDisplayIdentity::vendorNumber;
    // The expected value of logged follows from the other fields: an error is due when always is
    // set, or when no monitor is left after those with our vendor number are put aside. ORW-0001
    // and ORW-0002 together thus count as no display, while a single HDMI-1 keeps the log free of
    // the error.
    const struct {
        const char* what;
        std::vector<platform::Monitor> monitors;
        bool always;
        bool logged;
    } cases[] = {
        {"a physical display", {monitor("HDMI-1")}, false, false},
        {"no display", {}, false, true},
        {"only our own", {monitor("ORW-0001", vendor, 1), monitor("ORW-0002", vendor, 2)}, false, true},
        {"always", {monitor("HDMI-1")}, true, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto displays = std::make_shared<platform::MemoryDisplayList>();
        displays->setMonitors(c.monitors);
        // A new capture for each case, so an error logged in one round cannot satisfy the next.
        LogCapture log;
        UnavailableStandInDisplay standIn(displays);
        complete(standIn.update(c.always));
        standIn.remove();
        EXPECT_EQ(log.contains({LogLevel::error, "host", "Could not create the stand-in display"}), c.logged) << log;
    }
}

TEST(MemoryStage, AHeldLayoutWaitsUntilReleased) {
    MemoryStageController stage;
    const StreamGeometry geometry{7, Rect::make(0, 0, 1180, 820), Rect::make(1920, 0, 1180, 820), 2360, 1640};
    stage.setLayoutResult(geometry);
    stage.setWindowMinimum(Size{900, 700});
    // The gate is closed before the coroutine starts; otherwise layout could run through before
    // the test looks.
    stage.gate(MemoryStageController::Operation::layout).hold();

    asio::io_context io;
    auto result = asio::co_spawn(io, stage.layout(kViewport, Quality::balanced, false), asio::use_future);
    io.run_for(50ms);
    EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
    // The timeout alone would also fit a coroutine that never started. One waiter shows that it
    // reached the gate.
    EXPECT_EQ(stage.gate(MemoryStageController::Operation::layout).waiting(), 1u);

    stage.gate(MemoryStageController::Operation::layout).release();
    // A context that ran out of work stays stopped, and run() would then return at once without
    // resuming the layout.
    io.restart();
    io.run();
    EXPECT_EQ(result.get(), geometry);
    EXPECT_EQ(stage.calls(), std::vector<std::string>{"layout"});
    // The recorded call also carries the window minimum in force at that time, which is why
    // 900x700 was set before the call.
    EXPECT_EQ(stage.layouts(), (std::vector<MemoryStageController::LayoutCall>{
                                   {kViewport, Quality::balanced, false, Size{900, 700}}}));
}

TEST(MemoryStage, AnswersAsScripted) {
    MemoryStageController stage;
    const StageController::Presentation tooLarge{"Editor", std::nullopt, Size{1400, 900}};
    const StageController::Presentation fitted{"Editor", SourceNote::windowSizeLimited, std::nullopt};
    stage.setPresentation(fitted);
    // A queued presentation is used up by one call and goes before the standing one: the first
    // present gives tooLarge, the second falls back to fitted.
    stage.queuePresentation(tooLarge);
    EXPECT_EQ(complete(stage.present("org.example.editor", 7)), tooLarge);
    EXPECT_EQ(complete(stage.present("org.example.editor", 7)), fitted);
    EXPECT_EQ(stage.presents()[0], (MemoryStageController::PresentCall{"org.example.editor", 7}));

    stage.failLayouts(StageFailure::modeRejected());
    EXPECT_THROW(complete(stage.layout(kViewport, Quality::balanced, true)), StageFailure);
    // The failure stays in force for later layouts until it is cleared with nullopt.
    stage.failLayouts(std::nullopt);
    EXPECT_NO_THROW(complete(stage.layout(kViewport, Quality::balanced, true)));

    complete(stage.prepare());
    EXPECT_TRUE(stage.hasDisplay());
    complete(stage.remove());
    EXPECT_FALSE(stage.hasDisplay());
}

TEST(MemoryStage, StandInFollowsThePhysicalDisplays) {
    MemoryStandInDisplay standIn;
    standIn.setPhysicalDisplayOnline(false);
    complete(standIn.update(false));
    EXPECT_TRUE(standIn.exists());
    standIn.setPhysicalDisplayOnline(true);
    LogCapture log;
    complete(standIn.update(false));
    EXPECT_FALSE(standIn.exists());
    EXPECT_TRUE(log.contains({LogLevel::info, "host", "Removed the stand-in display"})) << log;
    complete(standIn.update(true));
    EXPECT_TRUE(standIn.exists());
    EXPECT_EQ(standIn.calls(),
              (std::vector<std::string>{"update(always: false)", "update(always: false)", "remove", "update(always: true)"}));
}

}  // namespace
}  // namespace orvo
