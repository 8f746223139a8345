// RandR monitors of our own on real X servers: Xvfb, whose one CRTC spans the screen,
// and Xorg with the dummy driver, whose spare outputs carry the monitors no CRTC shows.
#include "platform/linux/x11_virtual_monitors.h"

#include <gtest/gtest.h>
#include <xcb/randr.h>
#include <xcb/xtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include <asio/io_context.hpp>
#include <fmt/format.h>

#include "platform/linux/x11_display_list.h"
#include "support/paths.h"
#include "support/xorg_dummy_fixture.h"
#include "support/xvfb_fixture.h"

namespace orvo::platform {
namespace {

using namespace std::chrono_literals;

// The names an X11VirtualMonitors treats as left over when it is constructed: monitors so named
// that are already on the server are deleted then. place() also takes names outside this list, and
// an object built with an empty list deletes none, which lets a test look at the server without
// changing it.
const std::vector<std::string> kOurs{"ORW-0001", "ORW-0002"};

// Asks for a new list on each call, so it sees what the last place() or remove() left. A list that
// could not be had and a name not in it both give nullopt.
std::optional<Monitor> find(X11VirtualMonitors& monitors, const std::string& name) {
    auto list = monitors.monitors();
    if (!list) return std::nullopt;
    for (auto& m : *list)
        if (m.name == name) return m;
    return std::nullopt;
}

MonitorRect rectOf(const Monitor& m) { return {m.x, m.y, m.width, m.height}; }

// Where the pointer ends up when XTest sends it to (x, y).
std::pair<int, int> pointerAfterMoving(X11Connection& x11, int x, int y) {
    xcb_connection_t* c = x11.raw();
    // Detail 0 makes the motion absolute. The request has no reply, but the server handles one
    // connection's requests in order, so the query below sees the pointer after the move. The
    // server may have held it at a CRTC's edge, so the result can differ from (x, y).
    xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, x11.root(), static_cast<std::int16_t>(x),
                        static_cast<std::int16_t>(y), 0);
    std::unique_ptr<xcb_query_pointer_reply_t, decltype(&std::free)> reply(
        xcb_query_pointer_reply(c, xcb_query_pointer(c, x11.root()), nullptr), &std::free);
    // No real position is negative, so a failed query cannot match an expected one.
    if (!reply) return {-1, -1};
    return {reply->root_x, reply->root_y};
}

// Names of the screen's modes.
std::vector<std::string> modeNames(X11Connection& x11) {
    xcb_connection_t* c = x11.raw();
    std::unique_ptr<xcb_randr_get_screen_resources_current_reply_t, decltype(&std::free)> reply(
        xcb_randr_get_screen_resources_current_reply(c, xcb_randr_get_screen_resources_current(c, x11.root()), nullptr),
        &std::free);
    std::vector<std::string> names;
    if (!reply) return names;
    auto modes = xcb_randr_get_screen_resources_current_modes(reply.get());
    // The names lie end to end in one buffer without terminators, in the order of the modes, so
    // each start is the sum of the lengths before it. With "1024x768" and "800x600", the first
    // takes 8 characters and the second begins at offset 8 and takes 7.
    const char* text = reinterpret_cast<const char*>(xcb_randr_get_screen_resources_current_names(reply.get()));
    for (int i = 0; i < xcb_randr_get_screen_resources_current_modes_length(reply.get()); ++i) {
        names.emplace_back(text, modes[i].name_len);
        text += modes[i].name_len;
    }
    return names;
}

// The root window's size.
std::pair<int, int> screenSize(X11Connection& x11) {
    // Asked of the server each time, because the screen size in the connection's setup data dates
    // from connecting and does not follow a later resize.
    auto geometry = ownReply(xcb_get_geometry_reply(x11.raw(), xcb_get_geometry(x11.raw(), x11.root()), nullptr));
    if (!geometry) return {-1, -1};
    return {geometry->width, geometry->height};
}

// Modes made for a monitor are named after it, as in "ORW-0001-1600x900". The match must begin at
// position 0, and the added hyphen keeps a longer name with the same beginning from counting.
bool anyModeOf(X11Connection& x11, const std::string& monitor) {
    for (const auto& name : modeNames(x11))
        if (name.rfind(monitor + "-", 0) == 0) return true;
    return false;
}

// Sets up a primary monitor of 1920x1080 at the origin before connecting. The tests place theirs
// beside or below it, where the CRTC still reaches though phys0 does not. If the connection fails,
// the fatal assertion in SetUp keeps the test body from running.
class X11VirtualMonitorsOnXvfb : public test::XvfbSuite {
protected:
    void SetUp() override {
        xvfb().setMonitors({{"phys0", 0, 0, 1920, 1080, true}});
        x11 = X11Connection::open(xvfb().display());
        ASSERT_TRUE(x11);
    }
    std::shared_ptr<X11Connection> x11;
};

TEST_F(X11VirtualMonitorsOnXvfb, AMonitorInsideTheCrtcNeedsNoOutputAndThePointerReachesIt) {
    X11VirtualMonitors monitors(x11, kOurs);
    // Touches phys0 only at its lower right corner and ends at 3100,1900, so the pointer target
    // 2500,1500 used below lies in this monitor alone.
    const MonitorRect rect{1920, 1080, 1180, 820};
    const auto id = monitors.place("ORW-0001", rect);
    auto made = find(monitors, "ORW-0001");
    ASSERT_TRUE(made);
    EXPECT_EQ(made->id, id);
    EXPECT_EQ(rectOf(*made), rect);
    EXPECT_EQ(made->vendor, 0x3E57);
    // No mode of its own shows that the monitor was made without taking an output.
    EXPECT_FALSE(anyModeOf(*x11, "ORW-0001"));
    EXPECT_EQ(pointerAfterMoving(*x11, 2500, 1500), std::make_pair(2500, 1500));

    // Moved and resized under the same id.
    EXPECT_EQ(monitors.place("ORW-0001", {1920, 1080, 1600, 900}), id);
    EXPECT_EQ(rectOf(*find(monitors, "ORW-0001")), (MonitorRect{1920, 1080, 1600, 900}));
    monitors.remove("ORW-0001");
    EXPECT_FALSE(find(monitors, "ORW-0001"));
    // Removing again is harmless.
    monitors.remove("ORW-0001");
}

TEST_F(X11VirtualMonitorsOnXvfb, AMonitorBeyondTheLargestScreenIsTooLarge) {
    X11VirtualMonitors monitors(x11, kOurs);
    // The first case ends at 9180,6820. The second ends at x = 33180, past the 32767 that X's
    // signed 16-bit coordinates can hold. An empty width is reported under the same kind as a size
    // too great.
    const struct {
        MonitorRect rect;
        VirtualMonitorFailure::Case expected;
    } cases[] = {
        {{8000, 6000, 1180, 820}, VirtualMonitorFailure::Case::tooLarge},
        {{32000, 0, 1180, 820}, VirtualMonitorFailure::Case::tooLarge},
        {{0, 0, 0, 820}, VirtualMonitorFailure::Case::tooLarge},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rect.x << "," << c.rect.y << " " << c.rect.width);
        try {
            monitors.place("ORW-0001", c.rect);
            // Reached only when place() did not throw. This records the failure without leaving
            // the loop, so the remaining rectangles are still tried.
            ADD_FAILURE() << "placed";
        } catch (const VirtualMonitorFailure& failure) {
            EXPECT_EQ(failure.kind(), c.expected) << failure.what();
        }
        // A refused placement must leave nothing behind, or the next case would start with a
        // monitor already there.
        EXPECT_FALSE(find(monitors, "ORW-0001"));
    }
    EXPECT_FALSE(x11->failed());
}

TEST_F(X11VirtualMonitorsOnXvfb, LeftoversOfAnEarlierRunAreRemoved) {
    {
        // Going out of scope does not remove the monitor, so the end of this block leaves the same
        // state as a run that stopped early.
        X11VirtualMonitors earlier(x11, kOurs);
        earlier.place("ORW-0002", {1920, 0, 1512, 982});
    }
    // The empty list matters: with kOurs, the construction would delete the very monitor being
    // looked for. find() takes a non-const reference, which a temporary cannot bind to, hence the
    // heap object, which lives until the end of the statement.
    EXPECT_TRUE(find(*std::make_unique<X11VirtualMonitors>(x11, std::vector<std::string>{}), "ORW-0002"));
    X11VirtualMonitors monitors(x11, kOurs);
    EXPECT_FALSE(find(monitors, "ORW-0002"));
}

TEST_F(X11VirtualMonitorsOnXvfb, TheBackdropHasTheColourAndFollowsTheMonitor) {
    X11VirtualMonitors monitors(x11, kOurs);
    monitors.place("ORW-0001", {1920, 1080, 1180, 820});
    // In hexadecimal 28, 31, 33 is 1C, 1F, 21, the pixel 0x1C1F21 looked for below. The backdrop
    // is shown before the monitor moves, so finding it at the new place proves that it followed.
    monitors.showBackdrop("ORW-0001", {28, 31, 33});
    monitors.place("ORW-0001", {3000, 2000, 1180, 820});
    auto pixelAt = [&](int x, int y) -> std::optional<std::uint32_t> {
        xcb_connection_t* c = x11->raw();
        // The colour may appear some time after the calls return, so the pixel is read again every
        // 10 ms, up to 200 times. Only a match is returned; any other colour ends as nullopt.
        for (int attempt = 0; attempt < 200; ++attempt) {
            // An image of the root includes the visible windows on top of it, so this reads what
            // is on the screen at that point, the backdrop included.
            std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> image(
                xcb_get_image_reply(c,
                                    xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, x11->root(), std::int16_t(x),
                                                  std::int16_t(y), 1, 1, ~0u),
                                    nullptr),
                &std::free);
            if (image && xcb_get_image_data_length(image.get()) >= 4) {
                std::uint32_t pixel;
                std::memcpy(&pixel, xcb_get_image_data(image.get()), 4);
                // The top byte is masked off because at depth 24 it carries no colour.
                if ((pixel & 0xFFFFFF) == 0x1C1F21) return pixel & 0xFFFFFF;
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    };
    // The middle of the 1180x820 monitor, then its first pixel, so a backdrop that is offset from
    // the monitor's corner is noticed.
    EXPECT_EQ(pixelAt(3000 + 590, 2000 + 410), 0x1C1F21u);
    EXPECT_EQ(pixelAt(3000, 2000), 0x1C1F21u);
    monitors.remove("ORW-0001");
}

TEST_F(X11VirtualMonitorsOnXvfb, AddingAndDeletingAMonitorIsAChangeOfTheDisplayList) {
    X11DisplayList list(x11, X11DisplayListTimings{20ms});
    asio::io_context io;
    // Keeps run() from returning while no handler is queued, which would leave later changes
    // undelivered.
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    std::mutex mutex;
    std::condition_variable changed;
    int changes = 0;
    // Runs on the runner thread while the test waits on its own, so the count is raised under the
    // mutex.
    auto subscription = list.onChange(io.get_executor(), [&] {
        std::lock_guard lock(mutex);
        ++changes;
        changed.notify_all();
    });
    // The count is a total since subscribing, not a number of further changes; a change that came
    // before the call satisfies it at once.
    auto waitForChange = [&](int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return changes >= count; });
    };
    X11VirtualMonitors monitors(x11, kOurs);
    monitors.place("ORW-0001", {1920, 1080, 1180, 820});
    EXPECT_TRUE(waitForChange(1));
    // One addition may be reported more than once. The pause gives late reports time to arrive
    // before the base count for the removal is taken.
    std::this_thread::sleep_for(50ms);
    const int afterAdd = changes;
    monitors.remove("ORW-0001");
    EXPECT_TRUE(waitForChange(afterAdd + 1));
    // The subscription ends first, while the state its callback refers to still exists. The thread
    // must be joined before it is destroyed, since destroying a joinable std::thread ends the
    // program.
    subscription.reset();
    work.reset();
    io.stop();
    runner.join();
}

TEST_F(X11VirtualMonitorsOnXvfb, OurMonitorsAreNeverThePrimary) {
    // Replaces the fixture's layout with two monitors of which neither is marked primary, so the
    // display list has to choose one itself.
    xvfb().setMonitors({{"phys0", 0, 0, 1920, 1080, false}, {"phys1", 1920, 0, 1280, 1024, false}});
    X11VirtualMonitors monitors(x11, kOurs);
    // Listed first, and with no primary set.
    monitors.place("ORW-0002", {0, 1080, 1512, 982});
    X11DisplayList list(x11);
    auto primaries = [&] {
        std::vector<std::string> names;
        for (auto& m : list.monitors())
            if (m.primary) names.push_back(m.name);
        return names;
    };
    EXPECT_EQ(primaries(), std::vector<std::string>{"phys0"});
    monitors.remove("ORW-0002");
}

// Works on plain lists without an X server. In the table, ORW-0001 is the stage: alone it leaves
// no primary, and beside ORW-0002 it loses the mark even when it had it.
TEST(ChoosePrimary, NeverOneOfOursOverAnotherAndNeverTheStage) {
    auto monitor = [](const char* name, bool primary) {
        Monitor m;
        m.name = name;
        m.primary = primary;
        if (auto make = parseMonitorMake(name)) {
            m.vendor = make->vendor;
            m.product = make->product;
        }
        return m;
    };
    const struct {
        const char* what;
        std::vector<Monitor> monitors;
        std::optional<std::size_t> primary;
    } cases[] = {
        {"the server's", {monitor("HDMI-1", false), monitor("DP-1", true)}, 1},
        {"the first when none is set", {monitor("HDMI-1", false), monitor("DP-1", false)}, 0},
        {"ours marked primary", {monitor("ORW-0002", true), monitor("HDMI-1", false)}, 1},
        {"ours first", {monitor("ORW-0001", false), monitor("ORW-0002", false), monitor("HDMI-1", false)}, 2},
        {"only ours", {monitor("ORW-0001", true), monitor("ORW-0002", false)}, 1},
        {"only the stage", {monitor("ORW-0001", true)}, std::nullopt},
        {"none", {}, std::nullopt},
    };
    // Copied, because choosePrimary changes the marks in the list it is given and the table is
    // const.
    for (auto c : cases) {
        SCOPED_TRACE(c.what);
        choosePrimary(c.monitors);
        // Checks each mark, so a second primary fails too. An empty optional equals no index, so
        // nullopt demands that every mark be false.
        for (std::size_t i = 0; i < c.monitors.size(); ++i) EXPECT_EQ(c.monitors[i].primary, c.primary == i) << i;
    }
}

// One server serves the whole suite while each test opens its own connection. What a test leaves
// on the server is what the next one starts with, so the tests take away their monitors and
// restore the mode and screen size.
class X11VirtualMonitorsOnXorgDummy : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server() = std::make_unique<test::XorgDummyServer>(); }
    static void TearDownTestSuite() { server().reset(); }
    static test::XorgDummyServer& xorg() { return *server(); }

    void SetUp() override {
        x11 = X11Connection::open(xorg().display());
        ASSERT_TRUE(x11);
    }
    std::shared_ptr<X11Connection> x11;

private:
    static std::unique_ptr<test::XorgDummyServer>& server() {
        static std::unique_ptr<test::XorgDummyServer> instance;
        return instance;
    }
};

TEST_F(X11VirtualMonitorsOnXorgDummy, AMonitorNoCrtcShowsGetsASpareOutputThePointerReaches) {
    X11VirtualMonitors monitors(x11, kOurs);
    // DUMMY0 shows 0,0 1024x768 only; the pointer cannot leave it.
    EXPECT_EQ(pointerAfterMoving(*x11, 1500, 1000), std::make_pair(1023, 767));

    monitors.place("ORW-0001", {1024, 768, 1180, 820});
    EXPECT_EQ(rectOf(*find(monitors, "ORW-0001")), (MonitorRect{1024, 768, 1180, 820}));
    // Here a mode is expected, unlike on Xvfb: the area begins where DUMMY0's CRTC ends, so a
    // spare output has to show it.
    EXPECT_TRUE(anyModeOf(*x11, "ORW-0001"));
    EXPECT_EQ(pointerAfterMoving(*x11, 1500, 1000), std::make_pair(1500, 1000));
    // Not one of the physical displays.
    for (auto& d : monitors.physicalDisplays()) EXPECT_EQ(d.key, "DUMMY0");

    // Resized: a new mode in place of the old one.
    monitors.place("ORW-0001", {1024, 768, 1600, 900});
    EXPECT_EQ(rectOf(*find(monitors, "ORW-0001")), (MonitorRect{1024, 768, 1600, 900}));
    // Inside the new area, which ends at 2624,1668, but outside the old one, which ended at
    // 2204,1588. The pointer gets here only if the output really took the larger mode.
    EXPECT_EQ(pointerAfterMoving(*x11, 2600, 1600), std::make_pair(2600, 1600));
    std::vector<std::string> ours;
    for (auto& name : modeNames(*x11))
        if (name.rfind("ORW-0001-", 0) == 0) ours.push_back(name);
    EXPECT_EQ(ours, std::vector<std::string>{"ORW-0001-1600x900"});

    monitors.remove("ORW-0001");
    EXPECT_FALSE(find(monitors, "ORW-0001"));
    EXPECT_FALSE(anyModeOf(*x11, "ORW-0001"));
    EXPECT_EQ(pointerAfterMoving(*x11, 1500, 1000), std::make_pair(1023, 767));
}

TEST_F(X11VirtualMonitorsOnXorgDummy, WithoutASpareOutputOnlyWhatACrtcShowsCanBeMade) {
    X11VirtualMonitors monitors(x11, kOurs);
    // Fifteen of our own monitors take every spare output.
    std::vector<std::string> fillers;
    // Makes ORW-0010 to ORW-001E, side by side from x = 1024 to 5824. All lie right of DUMMY0's
    // 1024 pixels, so each needs an output. They are not in kOurs, so a later construction would
    // not clear them and the test removes them itself.
    for (int i = 0; i < 15; ++i) {
        fillers.push_back(fmt::format("ORW-{:04X}", 0x10 + i));
        monitors.place(fillers.back(), {1024 + i * 320, 0, 320, 320});
    }
    try {
        monitors.place("ORW-0001", {1024, 768, 1180, 820});
        ADD_FAILURE() << "placed";
    } catch (const VirtualMonitorFailure& failure) {
        EXPECT_EQ(failure.kind(), VirtualMonitorFailure::Case::unreachable) << failure.what();
    }
    EXPECT_FALSE(find(monitors, "ORW-0001"));
    // Inside DUMMY0's CRTC no output is needed.
    monitors.place("ORW-0001", {0, 0, 640, 480});
    EXPECT_EQ(rectOf(*find(monitors, "ORW-0001")), (MonitorRect{0, 0, 640, 480}));
    EXPECT_FALSE(anyModeOf(*x11, "ORW-0001"));
    monitors.remove("ORW-0001");
    for (auto& name : fillers) monitors.remove(name);
    for (auto& name : fillers) EXPECT_FALSE(anyModeOf(*x11, name));
}

TEST_F(X11VirtualMonitorsOnXorgDummy, ThePhysicalDisplayKeepsItsModeAndGetsItBack) {
    X11VirtualMonitors monitors(x11, kOurs);
    auto displays = monitors.physicalDisplays();
    ASSERT_EQ(displays.size(), 1u);
    // A copy taken before any change, since its mode is what gets restored at the end.
    const auto original = displays[0];
    EXPECT_EQ(original.key, "DUMMY0");
    EXPECT_EQ(original.mode.width, 1024u);
    EXPECT_EQ(original.mode.pixelHeight, 768u);
    EXPECT_NEAR(original.mode.refreshRate, 60, 1);

    const auto offered = monitors.modes(original.id);
    // The iterator points into offered, which therefore has to stay alive until the last use of
    // smaller.
    auto smaller = std::find_if(offered.begin(), offered.end(), [](auto& m) { return m.width == 800; });
    ASSERT_NE(smaller, offered.end());
    EXPECT_EQ(monitors.setModes({{original.id, *smaller}}), 0);
    EXPECT_EQ(monitors.physicalDisplays()[0].mode, *smaller);
    // Needed beyond the check itself, because later tests on this server count on 1024x768.
    EXPECT_EQ(monitors.setModes({{original.id, original.mode}}), 0);
    EXPECT_EQ(monitors.physicalDisplays()[0].mode, original.mode);
}

TEST_F(X11VirtualMonitorsOnXorgDummy, TheScreenGrowsOnlyAsFarAsOurMonitorsNeedAndGetsItsSizeBack) {
    test::ScopedDataFolder data("screen-size");
    const auto record = data.path() / "screen-size.json";
    const auto before = screenSize(*x11);
    ASSERT_EQ(before, std::make_pair(1024, 768));
    X11VirtualMonitors monitors(x11, kOurs, record);
    EXPECT_TRUE(monitors.screenLimit());

    // The screen must reach the far edges of the physical display and of our monitor: 1024 + 2400
    // = 3424 by 768 + 1600 = 2368. In the last step the monitor starts at x = 0, so the width is
    // the larger of 1024 and 1180.
    const struct {
        MonitorRect rect;
        std::pair<int, int> screen;
    } steps[] = {
        {{1024, 768, 2400, 1600}, {3424, 2368}},
        // A smaller view gives back what the larger one took.
        {{1024, 768, 1180, 820}, {2204, 1588}},
        {{0, 768, 1180, 820}, {1180, 1588}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(testing::Message() << step.rect.x << "," << step.rect.y << " " << step.rect.width << "x"
                                        << step.rect.height);
        monitors.place("ORW-0001", step.rect);
        EXPECT_EQ(screenSize(*x11), step.screen);
        // While the screen is enlarged its earlier size stays on disk, so that a later start can
        // restore it.
        EXPECT_TRUE(std::filesystem::exists(record));
    }
    // The stand-in as well: the screen is back only once neither needs the room.
    monitors.place("ORW-0002", {1180, 0, 1512, 982});
    // The width comes from ORW-0002, 1180 + 1512 = 2692, and the height still from ORW-0001, 768 +
    // 820 = 1588. Once that one is removed, the height falls to 982, which ORW-0002 needs.
    EXPECT_EQ(screenSize(*x11), std::make_pair(2692, 1588));
    monitors.remove("ORW-0001");
    EXPECT_EQ(screenSize(*x11), std::make_pair(2692, 982));
    monitors.remove("ORW-0002");
    EXPECT_EQ(screenSize(*x11), before);
    EXPECT_FALSE(std::filesystem::exists(record));
    EXPECT_FALSE(x11->failed());
}

TEST_F(X11VirtualMonitorsOnXorgDummy, AfterACrashTheNextStartGivesTheScreenItsSizeBack) {
    test::ScopedDataFolder data("screen-size-crash");
    const auto record = data.path() / "screen-size.json";
    {
        // Ends without removing its monitor, as a program that is killed.
        X11VirtualMonitors crashed(x11, kOurs, record);
        crashed.place("ORW-0001", {1024, 768, 1180, 820});
    }
    EXPECT_EQ(screenSize(*x11), std::make_pair(2204, 1588));
    // Looks with no names and no record path, so neither the monitor nor the enlarged screen is
    // cleaned up before the next start is tested.
    EXPECT_TRUE(find(*std::make_unique<X11VirtualMonitors>(x11, std::vector<std::string>{}), "ORW-0001"));
    ASSERT_TRUE(std::filesystem::exists(record));

    // Construction alone does the recovery: it deletes the monitor with its mode, puts the size
    // back and removes the record.
    X11VirtualMonitors next(x11, kOurs, record);
    EXPECT_EQ(screenSize(*x11), std::make_pair(1024, 768));
    EXPECT_FALSE(find(next, "ORW-0001"));
    EXPECT_FALSE(anyModeOf(*x11, "ORW-0001"));
    EXPECT_FALSE(std::filesystem::exists(record));
    // And it grows and shrinks from that size again.
    next.place("ORW-0001", {1024, 768, 1180, 820});
    next.remove("ORW-0001");
    EXPECT_EQ(screenSize(*x11), std::make_pair(1024, 768));
}

TEST_F(X11VirtualMonitorsOnXorgDummy, AnUnreadableScreenRecordIsSetAsideAndChangesNothing) {
    test::ScopedDataFolder data("screen-size-unreadable");
    const auto record = data.path() / "screen-size.json";
    // Opening an std::ofstream does not create missing folders, so without this the record might
    // not be written.
    std::filesystem::create_directories(data.path());
    // One body that does not parse, and two that parse but hold a size no screen can have: a zero
    // width and a negative height.
    const std::string bodies[] = {"not json", R"({"width":0,"height":10,"widthMm":1,"heightMm":1})",
                                  R"({"width":64,"height":-1,"widthMm":1,"heightMm":1})"};
    for (const auto& body : bodies) {
        SCOPED_TRACE(body);
        // The temporary stream closes at the end of the statement, so the whole body is in the
        // file before the constructor below reads it.
        std::ofstream(record) << body;
        X11VirtualMonitors monitors(x11, kOurs, record);
        EXPECT_EQ(screenSize(*x11), std::make_pair(1024, 768));
        EXPECT_FALSE(std::filesystem::exists(record));
        std::vector<std::string> aside;
        // Emptied after each body, so that the single file expected below can only come from the
        // current one.
        for (auto& entry : std::filesystem::directory_iterator(data.path())) {
            aside.push_back(entry.path().filename().string());
            std::filesystem::remove(entry.path());
        }
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(aside[0].rfind("screen-size.json.unreadable-", 0), 0u) << aside[0];
    }
}

}  // namespace
}  // namespace orvo::platform
