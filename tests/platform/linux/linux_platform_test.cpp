// The program's platform bundle, with everything present and with nothing present.
#include "platform/linux/linux_platform.h"

#include <gtest/gtest.h>

#include "support/dbus_fixture.h"
#include "support/fake_login1.h"
#include "support/xvfb_fixture.h"

namespace orvo::platform {
namespace {

// The session is locked before the bundle is made, so a true isLocked() shows that the given bus
// was really used. The backlight folder does not exist, which lets exists() answer false beside
// working services.
TEST(LinuxPlatform, UsesTheDisplayTheBusAndSysfsItIsGiven) {
    test::XvfbServer xvfb("800x600x24");
    test::PrivateBus bus;
    test::FakeLogin1 login1(bus.address());
    login1.setLocked(true);
    auto p = makeLinuxPlatform({xvfb.display(), bus.address(), "/nonexistent/backlight"});
    ASSERT_TRUE(p.x11);
    EXPECT_TRUE(p.logind->available());
    EXPECT_EQ(p.services.displays->monitors().size(), 1u);  // Xvfb's own output
    EXPECT_TRUE(p.services.sessionLock->isLocked());
    EXPECT_TRUE(p.services.access->canRecordScreen());
    // The handle is a temporary that is gone after this line. What counts is that one was given,
    // where the bundle without a bus gives null.
    EXPECT_NE(p.services.displaySleep->inhibitIdle("testing"), nullptr);
    EXPECT_FALSE(p.services.backlight->exists());
}

// The service pointers are set even when x11 is null, so callers can use them without checking
// first.
TEST(LinuxPlatform, WithNothingPresentEveryServiceGivesItsEmptyAnswer) {
    auto p = makeLinuxPlatform({":9876", "unix:path=/nonexistent/bus", "/nonexistent/backlight"});
    EXPECT_EQ(p.x11, nullptr);
    EXPECT_TRUE(p.services.displays->monitors().empty());
    EXPECT_EQ(p.services.clipboard->changeCount(), 0);
    EXPECT_EQ(p.services.clipboard->readText(), std::nullopt);
    // This call and declareActivity below have no result to compare here; they only have to return
    // without a display or a bus.
    p.services.clipboard->writeText("nowhere");
    EXPECT_FALSE(p.services.sessionLock->isLocked());
    EXPECT_FALSE(p.services.access->canRecordScreen());
    EXPECT_FALSE(p.services.access->canControlDesktop());
    EXPECT_EQ(p.services.displaySleep->inhibitIdle("testing"), nullptr);
    p.services.displaySleep->declareActivity();
    EXPECT_FALSE(p.services.backlight->exists());
    EXPECT_EQ(p.services.backlight->level(), std::nullopt);
}

}  // namespace
}  // namespace orvo::platform
