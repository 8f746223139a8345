// The stand-in display over in-memory monitors.
#include "hostkit/stage/stand_in_display.h"

#include <gtest/gtest.h>

#include "common/log/log_capture.h"
#include "platform/memory/memory_virtual_monitors.h"
#include "stage_rig.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using platform::MemoryVirtualMonitors;
using platform::MonitorRect;
using test::complete;
using test::physicalMonitor;

const std::string kStandIn = "ORW-0002";

// The monitors come first because standIn is constructed from them. Tests keep using the same
// object to change the monitors and to read back the calls.
struct StandInRig {
    std::shared_ptr<MemoryVirtualMonitors> monitors = std::make_shared<MemoryVirtualMonitors>();
    MonitorStandInDisplay standIn{monitors, StandInTimings{1ms, 40}};
};

TEST(StandInDisplay, IsMadeAsTheMainDisplayWhenNoPhysicalOneIsOnline) {
    const struct {
        const char* what;
        bool withStage;
    } cases[] = {{"no display at all", false}, {"only the stage", true}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        StandInRig rig;
        if (c.withStage) rig.monitors->place("ORW-0001", {0, 0, 1180, 820});
        LogCapture log;
        complete(rig.standIn.update(false));
        EXPECT_EQ(rig.monitors->placed(kStandIn), (MonitorRect{0, 0, 1512, 982}));
        const auto number = MemoryVirtualMonitors::idOf(kStandIn);
        EXPECT_EQ(rig.standIn.displayID(), number);
        EXPECT_TRUE(log.contains(
            {LogLevel::info, "host", fmt::format("Stand-in display {} for a Mac without a display", number)}))
            << log;

        // Made once only.
        complete(rig.standIn.update(false));
        const auto calls = rig.monitors->calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "place ORW-0002 0,0 1512x982"), 1);
    }
}

TEST(StandInDisplay, GoesWhenAPhysicalDisplayComesOnline) {
    StandInRig rig;
    complete(rig.standIn.update(false));
    rig.monitors->setPhysicalMonitors({physicalMonitor(1, "HDMI-1", 0, 0, 1920, 1080)});
    LogCapture log;
    complete(rig.standIn.update(false));
    EXPECT_EQ(rig.monitors->placed(kStandIn), std::nullopt);
    EXPECT_EQ(rig.standIn.displayID(), std::nullopt);
    EXPECT_TRUE(log.contains({LogLevel::info, "host", "Removed the stand-in display"})) << log;

    // Without one, removing says nothing.
    log.clear();
    rig.standIn.remove();
    EXPECT_TRUE(log.lines().empty()) << log;
}

TEST(StandInDisplay, AlwaysKeepsItBesideThePhysicalDisplays) {
    StandInRig rig;
    rig.monitors->setPhysicalMonitors(
        {physicalMonitor(1, "HDMI-1", 0, 0, 1920, 1080), physicalMonitor(2, "DP-1", 1920, 0, 1280, 1024)});
    complete(rig.standIn.update(true));
    // Placed to the right of the physical displays, whose widths add up to 1920 + 1280 = 3200.
    EXPECT_EQ(rig.monitors->placed(kStandIn), (MonitorRect{3200, 0, 1512, 982}));
    complete(rig.standIn.update(true));
    const auto calls = rig.monitors->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "remove ORW-0002"), 0);
    EXPECT_EQ(rig.monitors->placed(kStandIn), (MonitorRect{3200, 0, 1512, 982}));
}

TEST(StandInDisplay, AnUnreadableDisplayListLeavesItAsItIs) {
    for (bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "with a stand-in" : "without one");
        StandInRig rig;
        if (existing) complete(rig.standIn.update(false));
        // Taken after the optional first update, so the comparison below covers just the update
        // with the failing list. Equal calls mean that nothing was placed or removed.
        const auto calls = rig.monitors->calls();
        rig.monitors->failList(true);
        complete(rig.standIn.update(false));
        EXPECT_EQ(rig.monitors->calls(), calls);
        EXPECT_EQ(rig.standIn.displayID().has_value(), existing);
    }
}

TEST(StandInDisplay, RefusalsAreLoggedAndLeaveNoDisplay) {
    const struct {
        platform::VirtualMonitorFailure refusal;
        const char* line;
    } cases[] = {
        {platform::VirtualMonitorFailure::unreachable("test"), "Could not create the stand-in display"},
        {platform::VirtualMonitorFailure::tooLarge("test"), "The stand-in display rejected its mode"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.line);
        StandInRig rig;
        rig.monitors->refusePlacing(c.refusal);
        LogCapture log;
        complete(rig.standIn.update(false));
        EXPECT_EQ(rig.standIn.displayID(), std::nullopt);
        EXPECT_EQ(log.lines(), (std::vector<LogLine>{{LogLevel::error, "host", c.line}})) << log;
    }
}

}  // namespace
}  // namespace orvo
