// The stage display and the stand-in on a real Xvfb, read back through the display
// list the session uses.
#include <gtest/gtest.h>
#include <xcb/xtest.h>

#include <cstring>
#include <thread>

#include "hostkit/stage/stage_display.h"
#include "hostkit/stage/stage_failure.h"
#include "hostkit/stage/stand_in_display.h"
#include "hostkit/system/display_directory.h"
#include "platform/linux/x11_display_list.h"
#include "platform/linux/x11_virtual_monitors.h"
#include "stage_rig.h"
#include "support/xvfb_fixture.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;

// Longer waits than over in-memory monitors, because a real X server needs time to carry out a
// change.
const StageDisplayTimings kQuick{50ms, 40, 10ms};

// The monitors under test and the list that reads them back share one connection, and the X server
// handles the requests of one connection in order, so a read sees the changes requested before it.
// Each test begins by setting the physical monitors it needs.
class StageOnXvfb : public test::XvfbSuite {
protected:
    void SetUp() override {
        x11 = platform::X11Connection::open(xvfb().display());
        // A fatal failure in SetUp keeps the test body from running, so the tests can use the
        // connection without checking it.
        ASSERT_TRUE(x11);
        monitors =
            std::make_shared<platform::X11VirtualMonitors>(x11, std::vector<std::string>{"ORW-0001", "ORW-0002"});
        directory = std::make_unique<DisplayDirectory>(std::make_shared<platform::X11DisplayList>(x11));
    }

    // Set up before the connection and destroyed after it; the stage writes its wallpaper picture
    // here.
    test::ScopedDataFolder data{"stage-xvfb"};
    std::shared_ptr<platform::X11Connection> x11;
    std::shared_ptr<platform::X11VirtualMonitors> monitors;
    std::unique_ptr<DisplayDirectory> directory;
};

TEST_F(StageOnXvfb, TheStageSitsAtTheCornerWhereThePointerReachesItAndIsNotOffered) {
    xvfb().setMonitors({{"phys0", 0, 0, 1920, 1080, true}, {"phys1", 1920, 0, 1280, 1024}});
    StageDisplay stage(monitors, kQuick);
    const auto number = test::complete(stage.ensure({1180, 820}));

    auto screen = directory->screen(number);
    ASSERT_TRUE(screen);
    // x is 1920 + 1280 = 3200 and y is the larger bottom edge, 1080.
    EXPECT_EQ(screen->bounds, Rect::make(3200, 1080, 1180, 820));
    std::vector<std::string> offered;
    for (auto& d : directory->physicalDisplays()) offered.push_back(d.name);
    // The stage can be found by its number, yet it must stay out of the displays that are offered.
    EXPECT_EQ(offered, (std::vector<std::string>{"phys0", "phys1"}));

    xcb_connection_t* c = x11->raw();
    // A zero after the event type makes the motion absolute on the root window. The point lies 600
    // right of and 420 below the stage's corner, well inside its 1180x820. Asking for the pointer
    // next also sends this buffered request, and the server handles it first.
    xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, x11->root(), 3800, 1500, 0);
    // xcb hands over a reply allocated with malloc, which the caller has to free.
    std::unique_ptr<xcb_query_pointer_reply_t, decltype(&std::free)> pointer(
        xcb_query_pointer_reply(c, xcb_query_pointer(c, x11->root()), nullptr), &std::free);
    ASSERT_TRUE(pointer);
    EXPECT_EQ(pointer->root_x, 3800);
    EXPECT_EQ(pointer->root_y, 1500);

    // The displays change; the stage moves with their corner.
    xvfb().setMonitors({{"phys0", 0, 0, 1920, 1080, true}});
    stage.placeAwayFromPhysicalDisplays();
    // The number from before the move is still valid: the stage is moved, not replaced by a new
    // display.
    EXPECT_EQ(directory->screen(number)->bounds, Rect::make(1920, 1080, 1180, 820));

    test::complete(stage.remove());
    EXPECT_EQ(directory->screen(number), std::nullopt);
}

// Xvfb's RandR maximum is its framebuffer: the stage goes where the screen holds it,
// and the pointer reaches it there.
TEST(StageOnXvfbScreens, TheStageGoesWhereTheScreenHoldsItOrIsNotMade) {
    // Traced for the two narrower monitors: the corner stage would end at 3200 + 1180 = 4380, too
    // far for 4096 but within 8192. Two 4K monitors put the corner at 7680, and 7680 + 1180 = 8860
    // is past 8192, so the stage goes below at 2160. A monitor that fills the screen leaves no
    // place.
    const struct {
        const char* screen;
        std::vector<test::TestMonitor> physical;
        std::optional<Rect> stage;
    } cases[] = {
        {"4096x2160x24",
         {{"phys0", 0, 0, 1920, 1080, true}, {"phys1", 1920, 0, 1280, 1024}},
         Rect::make(0, 1080, 1180, 820)},
        {"8192x6144x24",
         {{"phys0", 0, 0, 1920, 1080, true}, {"phys1", 1920, 0, 1280, 1024}},
         Rect::make(3200, 1080, 1180, 820)},
        {"8192x6144x24", {{"phys0", 0, 0, 3840, 2160, true}, {"phys1", 3840, 0, 3840, 2160}},
         Rect::make(0, 2160, 1180, 820)},
        {"4096x2160x24", {{"phys0", 0, 0, 4096, 2160, true}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.screen << " with " << c.physical.size() << " monitor(s)");
        // Each row needs a server of its own, because the size of the screen is set when Xvfb
        // starts. Declared first, the server also outlives the connection and the stage.
        test::XvfbServer xvfb(c.screen);
        xvfb.setMonitors(c.physical);
        auto x11 = platform::X11Connection::open(xvfb.display());
        ASSERT_TRUE(x11);
        test::ScopedDataFolder data("stage-xvfb-screens");
        auto monitors = std::make_shared<platform::X11VirtualMonitors>(x11, std::vector<std::string>{"ORW-0001"});
        DisplayDirectory directory(std::make_shared<platform::X11DisplayList>(x11));
        // Declared outside the try block so that the handler can still ask it for its number.
        StageDisplay stage(monitors, kQuick);
        try {
            const auto number = test::complete(stage.ensure({1180, 820}));
            // Guards the use of c.stage below and fails the row that expects no stage.
            ASSERT_TRUE(c.stage);
            auto screen = directory.screen(number);
            ASSERT_TRUE(screen);
            EXPECT_EQ(screen->bounds, *c.stage);
            xcb_connection_t* xc = x11->raw();
            // The middle of the 1180x820 stage. X carries these coordinates as signed 16-bit
            // numbers, and the largest here, 3790, fits.
            const auto x = std::int16_t(c.stage->minX() + 590), y = std::int16_t(c.stage->minY() + 410);
            xcb_test_fake_input(xc, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, x11->root(), x, y, 0);
            auto pointer = platform::ownReply(xcb_query_pointer_reply(xc, xcb_query_pointer(xc, x11->root()), nullptr));
            ASSERT_TRUE(pointer);
            EXPECT_EQ(pointer->root_x, x);
            EXPECT_EQ(pointer->root_y, y);
            test::complete(stage.remove());
        } catch (const StageFailure& failure) {
            EXPECT_FALSE(c.stage) << failure.what();
            EXPECT_EQ(failure, StageFailure::cannotMakeDisplay()) << failure.what();
            EXPECT_EQ(stage.displayID(), std::nullopt);
        }
        // Both outcomes have to leave the connection usable.
        EXPECT_FALSE(x11->failed());
    }
}

TEST_F(StageOnXvfb, TheStandInIsListedLikeAPhysicalDisplay) {
    xvfb().setMonitors({{"phys0", 0, 0, 1920, 1080, true}});
    MonitorStandInDisplay standIn(monitors);
    test::complete(standIn.update(true));
    ASSERT_TRUE(standIn.displayID());
    std::vector<DisplayInfo> expected{{0, "phys0", 1920, 1080, 1, true}, {0, "ORW-0002", 1512, 982, 1, false}};
    auto listed = directory->physicalDisplays();
    ASSERT_EQ(listed.size(), 2u);
    for (std::size_t i = 0; i < listed.size(); ++i) {
        // The ids are given out at run time, so they are taken over from the list and the
        // remaining fields are compared.
        expected[i].id = listed[i].id;
        EXPECT_EQ(listed[i], expected[i]);
    }
    EXPECT_EQ(directory->screen(*standIn.displayID())->bounds, Rect::make(1920, 0, 1512, 982));
    standIn.remove();
    EXPECT_EQ(directory->physicalDisplays().size(), 1u);
}

// The colour of the root window's pixel once it is `want`, within a generous limit.
bool pixelBecomes(platform::X11Connection& x11, int x, int y, std::uint32_t want) {
    xcb_connection_t* c = x11.raw();
    // A steady clock keeps the limit independent of changes to the system time.
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
        // An image of the root window includes the visible windows on it, so this reads what the
        // screen shows, the backdrop included.
        auto image = platform::ownReply(xcb_get_image_reply(
            c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, x11.root(), std::int16_t(x), std::int16_t(y), 1, 1, ~0u),
            nullptr));
        std::uint32_t pixel = 0;
        // The length is checked because the copy below takes four bytes, one pixel at 32 bits.
        if (image && xcb_get_image_data_length(image.get()) >= 4)
            std::memcpy(&pixel, xcb_get_image_data(image.get()), 4);
        // The colour is in the lower 24 bits; the top byte is padding and may hold anything.
        if ((pixel & 0xFFFFFF) == want) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Once a window manager has started it maps the windows it is asked to; one that is
// still starting drops such requests.
bool windowManagerMapsWindows(platform::X11Connection& x11) {
    xcb_connection_t* c = x11.raw();
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
        // Every round uses a new window, since a dropped request is not repeated for the old one.
        // A window gets 20 looks, 10 ms apart, before the next is tried.
        const xcb_window_t probe = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, x11.root(), 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          x11.screen().root_visual, 0, nullptr);
        xcb_map_window(c, probe);
        bool mapped = false;
        for (int i = 0; i < 20 && !mapped; ++i) {
            std::this_thread::sleep_for(10ms);
            auto attributes =
                platform::ownReply(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, probe), nullptr));
            // Viewable means that the window's parents are mapped too, including a frame the
            // window manager may have put around it.
            mapped = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        }
        xcb_destroy_window(c, probe);
        // No reply is awaited after the destroy request, so it has to be sent explicitly before
        // the function returns.
        xcb_flush(c);
        if (mapped) return true;
    }
    return false;
}

TEST(StageWallpaperUnderOpenbox, TheBackdropCoversTheStageWhereverItGoes) {
    // Large enough for the second place below: the stage there ends at 4480 + 1180 = 5660 and 1440
    // + 820 = 2260.
    test::XvfbServer xvfb("6144x4096x24");
    xvfb.setMonitors({{"phys0", 0, 0, 1920, 1080, true}});
    auto x11 = platform::X11Connection::open(xvfb.display());
    ASSERT_TRUE(x11);
    auto options = xvfb.clientOptions();
    options.discardErrors = true;
    test::SpawnedProcess openbox({"openbox", "--sm-disable"}, options);
    // The wait has to come before ensure: a request to map the backdrop would be lost on a window
    // manager that is still starting.
    ASSERT_TRUE(windowManagerMapsWindows(*x11));

    test::ScopedDataFolder data("stage-openbox");
    auto monitors = std::make_shared<platform::X11VirtualMonitors>(x11, std::vector<std::string>{"ORW-0001"});
    StageDisplay stage(monitors, kQuick);
    test::complete(stage.ensure({1180, 820}));
    const std::uint32_t stageColour = 0x1C1F21;
    EXPECT_TRUE(pixelBecomes(*x11, 1920, 1080, stageColour));
    // The last pixel of the stage. With its first pixel above, this shows that the backdrop spans
    // the whole 1180x820.
    EXPECT_TRUE(pixelBecomes(*x11, 1920 + 1179, 1080 + 819, stageColour));

    xvfb.setMonitors({{"phys0", 0, 0, 1920, 1080, true}, {"phys1", 1920, 0, 2560, 1440}});
    stage.placeAwayFromPhysicalDisplays();
    // The new corner is 1920 + 2560 = 4480 across and 1440 down; the backdrop has to move along
    // with the stage.
    EXPECT_TRUE(pixelBecomes(*x11, 4480, 1440, stageColour));
    EXPECT_TRUE(pixelBecomes(*x11, 4480 + 1179, 1440 + 819, stageColour));
    test::complete(stage.remove());
    // The middle of the stage is black again once the backdrop is gone and the bare root window
    // shows.
    EXPECT_TRUE(pixelBecomes(*x11, 4480 + 590, 1440 + 410, 0));
}

}  // namespace
}  // namespace orvo
