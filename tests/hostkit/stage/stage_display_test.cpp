// The stage display over in-memory monitors: sizes, placement, failures, the modes of
// the physical displays and the wallpaper.
#include "hostkit/stage/stage_display.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "common/log/log_capture.h"
#include "hostkit/stage/stage_failure.h"
#include "hostkit/stage/stage_wallpaper.h"
#include "platform/memory/memory_virtual_monitors.h"
#include "stage_rig.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using platform::DisplayMode;
using platform::MemoryVirtualMonitors;
using test::complete;
using test::physicalMonitor;

// Waits of a millisecond, so that a test in which the stage's size is never confirmed still ends
// quickly.
const StageDisplayTimings kQuick{1ms, 40, 1ms};
const std::string kStage = "ORW-0001";

// ensure also writes the wallpaper picture into the data folder. Members are built in this order
// and destroyed in reverse, so the folder is set up before the stage exists and outlasts it.
struct StageRig {
    test::ScopedDataFolder data{"stage-display"};
    std::shared_ptr<MemoryVirtualMonitors> monitors = std::make_shared<MemoryVirtualMonitors>();
    StageDisplay stage{monitors, kQuick};

    // With this single display the far corner is (1920, 1080), which is where the stage lands
    // unless a test sets other monitors.
    StageRig() { monitors->setPhysicalMonitors({physicalMonitor(1, "HDMI-1", 0, 0, 1920, 1080)}); }
};

// The two sides are handled separately: the fraction is dropped, an odd number goes down to the
// next even one, and less than 320 becomes 320. So 1179.6 ends as 1178, not 1180, and 200x601
// becomes 320x600.
TEST(StageDisplay, RoundsSidesToEvenAndAtLeast320) {
    const struct {
        Size asked, made;
    } cases[] = {
        {{1179.6, 820}, {1178, 820}},
        {{100, 100}, {320, 320}},
        {{200, 601}, {320, 600}},
        {{1180, 820}, {1180, 820}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.asked.width << "x" << c.asked.height);
        StageRig rig;
        complete(rig.stage.ensure(c.asked));
        EXPECT_EQ(rig.stage.size(), c.made);
        EXPECT_EQ(rig.monitors->placed(kStage)->width, c.made.width);
        EXPECT_EQ(rig.monitors->placed(kStage)->height, c.made.height);
    }
}

TEST(StageDisplay, AnUnchangedRoundedSizeOnlyReturnsTheNumber) {
    StageRig rig;
    LogCapture log;
    const auto number = complete(rig.stage.ensure({1180, 820}));
    EXPECT_EQ(number, MemoryVirtualMonitors::idOf(kStage));
    EXPECT_TRUE(log.contains({LogLevel::info, "host", fmt::format("Stage display {} is 1180×820 pt", number)})) << log;
    const auto calls = rig.monitors->calls();
    // 1181 goes down to 1180, the size the stage already has, so ensure must answer with the known
    // number and leave the monitors alone.
    EXPECT_EQ(complete(rig.stage.ensure({1181, 820})), number);
    EXPECT_EQ(rig.monitors->calls(), calls);

    // A new size keeps the stage where it is.
    complete(rig.stage.ensure({1600, 1000}));
    // The stage must not count itself among the other displays: with its own 1180x820 at (1920,
    // 1080) included, the corner would have moved to (3100, 1900).
    EXPECT_EQ(rig.monitors->placed(kStage), (platform::MonitorRect{1920, 1080, 1600, 1000}));
}

// Converting NaN, infinity or 1e10 to a 32-bit integer is undefined in C++, so such sides have to
// be refused while they are still doubles. One bad side is enough, whichever it is.
TEST(StageDisplay, SidesThatCannotBeAModeAreRejected) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (Size size : {Size{nan, 820}, Size{1180, nan}, Size{inf, 820}, Size{1180, 1e10}}) {
        SCOPED_TRACE(testing::Message() << size.width << "x" << size.height);
        StageRig rig;
        try {
            complete(rig.stage.ensure(size));
            ADD_FAILURE() << "ensure succeeded";
        } catch (const StageFailure& failure) {
            EXPECT_EQ(failure, StageFailure::modeRejected());
        }
        // The refusal comes before the monitors are touched, so there is nothing to undo and no
        // number is left behind.
        EXPECT_TRUE(rig.monitors->calls().empty());
        EXPECT_EQ(rig.stage.displayID(), std::nullopt);
    }
}

// ensure lets no platform exception through: a monitor that is too large counts as a rejected
// mode, an unreachable platform as a display that cannot be made.
TEST(StageDisplay, PlatformRefusalsBecomeStageFailuresAndTheNextCallTriesAgain) {
    const struct {
        platform::VirtualMonitorFailure refusal;
        StageFailure expected;
    } cases[] = {
        {platform::VirtualMonitorFailure::tooLarge("test"), StageFailure::modeRejected()},
        {platform::VirtualMonitorFailure::unreachable("test"), StageFailure::cannotMakeDisplay()},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.refusal.what());
        StageRig rig;
        rig.monitors->refusePlacing(c.refusal);
        try {
            complete(rig.stage.ensure({1180, 820}));
            ADD_FAILURE() << "ensure succeeded";
        } catch (const StageFailure& failure) {
            EXPECT_EQ(failure, c.expected);
        }
        EXPECT_EQ(rig.stage.displayID(), std::nullopt);
        // Were the size kept after a failure, the second call below would look like an unchanged
        // size and return without placing anything.
        EXPECT_EQ(rig.stage.size(), Size{});
        rig.monitors->refusePlacing(std::nullopt);
        EXPECT_EQ(complete(rig.stage.ensure({1180, 820})), MemoryVirtualMonitors::idOf(kStage));
    }
}

TEST(StageDisplay, SitsAtTheFarCornerOfTheOtherDisplays) {
    const struct {
        const char* what;
        std::vector<platform::Monitor> physical;
        std::optional<platform::MonitorRect> standIn;
        std::int32_t x, y;
    } cases[] = {
        {"one display", {physicalMonitor(1, "HDMI-1", 0, 0, 1920, 1080)}, std::nullopt, 1920, 1080},
        {"two side by side",
         {physicalMonitor(1, "HDMI-1", 0, 0, 1920, 1080), physicalMonitor(2, "DP-1", 1920, 0, 1280, 1024)},
         std::nullopt,
         3200,
         1080},
        {"a display and the stand-in",
         {physicalMonitor(1, "HDMI-1", 0, 0, 1920, 1080)},
         platform::MonitorRect{1920, 0, 1512, 982},
         3432,
         1080},
        {"the stand-in alone", {}, platform::MonitorRect{0, 0, 1512, 982}, 1512, 982},
        {"nothing else", {}, std::nullopt, 0, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        StageRig rig;
        rig.monitors->setPhysicalMonitors(c.physical);
        if (c.standIn) rig.monitors->place("ORW-0002", *c.standIn);
        complete(rig.stage.ensure({1180, 820}));
        EXPECT_EQ(rig.monitors->placed(kStage), (platform::MonitorRect{c.x, c.y, 1180, 820}));
    }
}

// Monitor layouts against the screen's largest size: the far corner, else below, else
// right of the other displays, wherever the stage still ends within the screen.
struct PlacementCase {
    const char* what;
    std::vector<platform::Monitor> others;
    // Empty means that the screen sets no limit, and the corner is taken whatever its coordinates.
    std::optional<platform::ScreenLimit> limit;
    Size stage;
    // Empty means that the stage fits neither at the corner, nor below, nor to the right.
    std::optional<Point> place;
};

// The first row traced: the corner is (3200, 1080), and 3200 + 1180 = 4380 exceeds 4096; below,
// 1080 + 820 = 1900 stays within 2160, so the stage goes to (0, 1080). In the stacked row both the
// corner and the place below start at y 4320 and end at 5140, past 4400, which leaves the right
// side at (3840, 0). Ending exactly on the limit is allowed: 1920 + 1180 = 3100 and 1080 + 820 =
// 1900.
const PlacementCase kPlacements[] = {
    {"two monitors, the corner beyond 4096x2160: below them",
     {physicalMonitor(1, "HDMI-1", 0, 0, 1920, 1080), physicalMonitor(2, "DP-1", 1920, 0, 1280, 1024)},
     platform::ScreenLimit{4096, 2160},
     {1180, 820},
     Point{0, 1080}},
    {"two monitors with room: the far corner",
     {physicalMonitor(1, "HDMI-1", 0, 0, 1920, 1080), physicalMonitor(2, "DP-1", 1920, 0, 1280, 1024)},
     platform::ScreenLimit{8192, 8192},
     {1180, 820},
     Point{3200, 1080}},
    {"two 4K side by side in 8192: 512 pixels right, room below",
     {physicalMonitor(1, "DP-1", 0, 0, 3840, 2160), physicalMonitor(2, "DP-2", 3840, 0, 3840, 2160)},
     platform::ScreenLimit{8192, 8192},
     {1180, 820},
     Point{0, 2160}},
    {"two 4K stacked in 8192x4400: only right of them",
     {physicalMonitor(1, "DP-1", 0, 0, 3840, 2160), physicalMonitor(2, "DP-2", 0, 2160, 3840, 2160)},
     platform::ScreenLimit{8192, 4400},
     {1180, 820},
     Point{3840, 0}},
    {"a stage that fits exactly at the corner",
     {physicalMonitor(1, "HDMI-1", 0, 0, 1920, 1080)},
     platform::ScreenLimit{3100, 1900},
     {1180, 820},
     Point{1920, 1080}},
    {"one monitor as large as the screen: nothing fits",
     {physicalMonitor(1, "HDMI-1", 0, 0, 1024, 768)},
     platform::ScreenLimit{1024, 768},
     {1180, 820},
     std::nullopt},
    {"a view larger than any place",
     {physicalMonitor(1, "HDMI-1", 0, 0, 1920, 1080)},
     platform::ScreenLimit{8192, 8192},
     {6400, 7200},
     std::nullopt},
    {"no limit: the far corner",
     {physicalMonitor(1, "HDMI-1", 0, 0, 1920, 1080)},
     std::nullopt,
     {1180, 820},
     Point{1920, 1080}},
    {"nothing else: the origin", {}, platform::ScreenLimit{4096, 2160}, {1180, 820}, Point{0, 0}},
    {"nothing else on too small a screen", {}, platform::ScreenLimit{1024, 768}, {1180, 820}, std::nullopt},
};

TEST(StageDisplay, PlacementTableOfLayoutsAndScreenLimits) {
    for (const auto& c : kPlacements) {
        SCOPED_TRACE(c.what);
        // place is given the size directly, while ensure rounds it first. The table's sizes are
        // even and at least 320, so both work with the same one; a new row should keep to that.
        EXPECT_EQ(StageDisplay::place(c.others, c.stage, c.limit), c.place);

        // The same through the display: placed there, or cannotMakeDisplay before any change.
        StageRig rig;
        rig.monitors->setPhysicalMonitors(c.others);
        rig.monitors->setScreenLimit(c.limit);
        try {
            complete(rig.stage.ensure(c.stage));
            // Reached when ensure succeeded, so the stage is placed and the message may read its
            // position. The assertion also guards the use of c.place below, and its failure ends
            // the whole table, not just this row.
            ASSERT_TRUE(c.place) << "placed at " << rig.monitors->placed(kStage)->x << ","
                                 << rig.monitors->placed(kStage)->y;
            EXPECT_EQ(rig.monitors->placed(kStage),
                      (platform::MonitorRect{std::int32_t(c.place->x), std::int32_t(c.place->y),
                                             std::uint32_t(c.stage.width), std::uint32_t(c.stage.height)}));
        } catch (const StageFailure& failure) {
            // A row that names a place must not end up here.
            EXPECT_FALSE(c.place) << failure.what();
            EXPECT_EQ(failure, StageFailure::cannotMakeDisplay()) << failure.what();
            // The place is looked for before the first change, so a refused layout leaves no trace
            // on the monitors.
            EXPECT_TRUE(rig.monitors->calls().empty());
            EXPECT_EQ(rig.stage.displayID(), std::nullopt);
        }
    }
}

// One stage is taken through changing layouts on a 4096x2160 screen, and each step starts from
// where the last one left it.
TEST(StageDisplay, MovesBelowTheDisplaysWhenTheirCornerLeavesNoRoom) {
    StageRig rig;
    rig.monitors->setScreenLimit(platform::ScreenLimit{4096, 2160});
    complete(rig.stage.ensure({1180, 820}));
    EXPECT_EQ(rig.monitors->placed(kStage), (platform::MonitorRect{1920, 1080, 1180, 820}));
    rig.monitors->setPhysicalMonitors(
        {physicalMonitor(1, "HDMI-1", 0, 0, 1920, 1080), physicalMonitor(2, "DP-1", 1920, 0, 1280, 1024)});
    // With the second monitor the corner is at x 3200, and 3200 + 1180 = 4380 is beyond 4096, so
    // the stage drops to the left edge below both.
    rig.stage.placeAwayFromPhysicalDisplays();
    EXPECT_EQ(rig.monitors->placed(kStage), (platform::MonitorRect{0, 1080, 1180, 820}));

    // No place at all: it stays where it is.
    rig.monitors->setPhysicalMonitors({physicalMonitor(1, "HDMI-1", 0, 0, 4096, 2160)});
    const auto calls = rig.monitors->calls();
    // Unlike ensure, this call does not throw when nothing fits. The stage keeps its old place,
    // although the monitor now covers it.
    rig.stage.placeAwayFromPhysicalDisplays();
    EXPECT_EQ(rig.monitors->calls(), calls);

    // A larger view moves on where it still fits.
    rig.monitors->setPhysicalMonitors({physicalMonitor(1, "HDMI-1", 0, 0, 1920, 1080)});
    // At the corner the wider stage would end at 1920 + 2400 = 4320, over 4096. Below, it ends at
    // 1080 + 1000 = 2080, within 2160.
    complete(rig.stage.ensure({2400, 1000}));
    EXPECT_EQ(rig.monitors->placed(kStage), (platform::MonitorRect{0, 1080, 2400, 1000}));
}

TEST(StageDisplay, FollowsTheCornerWhenTheDisplaysChange) {
    StageRig rig;
    complete(rig.stage.ensure({1180, 820}));
    rig.monitors->setPhysicalMonitors(
        {physicalMonitor(1, "HDMI-1", 0, 0, 1920, 1080), physicalMonitor(2, "DP-1", 0, 1080, 2560, 1440)});
    rig.stage.placeAwayFromPhysicalDisplays();
    // The wider lower display gives x 2560, and its bottom edge gives y 1080 + 1440 = 2520.
    EXPECT_EQ(rig.monitors->placed(kStage), (platform::MonitorRect{2560, 2520, 1180, 820}));

    // Already there: nothing is placed again.
    const auto calls = rig.monitors->calls().size();
    rig.stage.placeAwayFromPhysicalDisplays();
    EXPECT_EQ(rig.monitors->calls().size(), calls);
}

TEST(StageDisplay, RemovesItselfOnce) {
    StageRig rig;
    // Without a stage, remove has to finish without a call to the monitors.
    complete(rig.stage.remove());
    EXPECT_TRUE(rig.monitors->calls().empty());
    complete(rig.stage.ensure({1180, 820}));
    complete(rig.stage.remove());
    EXPECT_EQ(rig.monitors->placed(kStage), std::nullopt);
    EXPECT_EQ(rig.stage.displayID(), std::nullopt);
    // Number and size are cleared together, which makes a later ensure build the stage anew
    // instead of taking it for unchanged.
    EXPECT_EQ(rig.stage.size(), Size{});
    EXPECT_EQ(rig.monitors->calls().back(), "remove ORW-0001");
}

TEST(StageDisplay, GoesOnWhenItsSizeIsNotConfirmed) {
    StageRig rig;
    // The stage can still be placed, but the list that would confirm its size cannot be read.
    rig.monitors->failList(true);
    LogCapture log;
    complete(rig.stage.ensure({1180, 820}));
    EXPECT_TRUE(log.contains({LogLevel::notice, "host", "Stage display size not confirmed; continuing"})) << log;
    // The size asked for is kept as the stage's size although nothing confirmed it; the notice in
    // the log is the one sign of that.
    EXPECT_EQ(rig.stage.size(), (Size{1180, 820}));
}

// A display is put back when its width in points or in pixels differs from the remembered mode. A
// change of height or refresh rate alone is left as it is.
TEST(StageDisplay, RestoresOnlyModesWhoseWidthChanged) {
    const DisplayMode wide{11, 1920, 1080, 1920, 1080, 60};
    const struct {
        const char* what;
        DisplayMode now;
        bool restored;
    } cases[] = {
        {"another width", {12, 1280, 720, 1280, 720, 60}, true},
        {"another pixel width", {13, 1920, 1080, 3840, 2160, 60}, true},
        {"only another height", {14, 1920, 1200, 1920, 1200, 60}, false},
        {"only another refresh rate", {15, 1920, 1080, 1920, 1080, 50}, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryVirtualMonitors monitors;
        monitors.setPhysicalDisplays({{7, "HDMI-1", wide}});
        // The modes have to be read before the change, since restore compares this copy with what
        // the displays show when it is called.
        const auto modes = StageDisplay::physicalModes(monitors);
        monitors.changeMode(7, c.now);
        LogCapture log;
        StageDisplay::restore(monitors, modes);
        EXPECT_EQ(monitors.configurations().size(), c.restored ? 1u : 0u);
        if (c.restored) {
            // The configuration carries the remembered mode, not the one found now.
            EXPECT_EQ(monitors.configurations()[0], (StageDisplay::Modes{{7, wide}}));
        }
        EXPECT_EQ(log.contains({LogLevel::notice, "host", "Restored the mode of 1 physical display(s): 0"}), c.restored)
            << log;
        // With nothing to restore, no configuration is begun and nothing is logged.
        EXPECT_EQ(log.lines().size(), c.restored ? 1u : 0u) << log;
    }
}

TEST(StageDisplay, ARestoreThatCannotBeginIsSilent) {
    MemoryVirtualMonitors monitors;
    monitors.setPhysicalDisplays({{7, "HDMI-1", {11, 1920, 1080, 1920, 1080, 60}}});
    const auto modes = StageDisplay::physicalModes(monitors);
    // The width must really differ here; otherwise restore would have nothing to do and would be
    // silent for that reason instead.
    monitors.changeMode(7, {12, 1280, 720, 1280, 720, 60});
    monitors.refuseConfiguring(true);
    LogCapture log;
    StageDisplay::restore(monitors, modes);
    EXPECT_TRUE(log.lines().empty()) << log;
}

TEST(StageWallpaper, TheStageGetsTheBackdropAndThePictureIsWrittenOnce) {
    StageRig rig;
    const auto picture = rig.data.path() / "stage-background.png";
    complete(rig.stage.ensure({1180, 820}));
    // The test never calls the wallpaper code itself: ensure has applied the backdrop by the time
    // it returns.
    EXPECT_EQ(rig.monitors->backdrop(kStage), StageWallpaper::color);
    ASSERT_TRUE(std::filesystem::exists(picture));
    std::ifstream in(picture, std::ios::binary);
    // The extra parentheses keep this from being parsed as the declaration of a function.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A PNG file starts with one byte that is not text, followed by these three letters.
    EXPECT_EQ(bytes.substr(1, 3), "PNG");
    // The mask leaves the nine permission bits, and of these the owner's alone may be set: nobody
    // else can read the folder.
    EXPECT_EQ(std::filesystem::status(rig.data.path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
}

TEST(StageWallpaper, AnExistingPictureIsUsedAsItIs) {
    test::ScopedDataFolder data("stage-wallpaper");
    std::filesystem::create_directories(data.path());
    const auto picture = data.path() / "stage-background.png";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // imagePath looks for the file.
    std::ofstream(picture) << "another picture";
    EXPECT_EQ(StageWallpaper::imagePath(), picture);
    std::ifstream in(picture);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An existing file is neither checked nor replaced, even when it is no picture at all.
    EXPECT_EQ(text, "another picture");
}

TEST(StageWallpaper, NoPictureMeansNoBackdrop) {
    test::ScopedDataFolder data("stage-wallpaper-blocked");
    // A file where the data folder should be: neither folder nor picture can be made.
    std::filesystem::create_directories(data.path().parent_path());
    std::ofstream(data.path()) << "not a folder";
    MemoryVirtualMonitors monitors;
    // Placed without a StageDisplay, so the two calls of apply below are the only ones made.
    const auto number = monitors.place(kStage, {0, 0, 1180, 820});
    StageWallpaper::apply(monitors, number);
    EXPECT_EQ(monitors.backdrop(kStage), std::nullopt);
    // Not online: nothing either.
    StageWallpaper::apply(monitors, number + 1);
}

}  // namespace
}  // namespace orvo
