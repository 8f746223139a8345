// Keeping the displays awake: logind's idle inhibitor and the X screen saver's reset.
#include "hostkit/system/display_wake.h"

#include <gtest/gtest.h>
#include <xcb/screensaver.h>

#include "hostkit/system/login1_rig.h"
#include "hostkit/system/main_executor_support.h"
#include "platform/linux/linux_desktop.h"
#include "support/xvfb_fixture.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;

TEST(DisplayWakeAssertion, HoldsAnIdleInhibitorForItsLifetime) {
    test::Login1Rig rig;
    // The null second argument leaves out the X connection, so the inhibitor is all that is tested
    // here.
    DisplayWake wake(std::make_shared<platform::LinuxDisplaySleep>(rig.logind, nullptr));

    auto assertion = wake.assertion("Orvo Window Host is streaming to iPad");
    ASSERT_TRUE(assertion);
    auto inhibitors = rig.login1.inhibitors();
    ASSERT_EQ(inhibitors.size(), 1u);
    EXPECT_EQ(inhibitors[0].what, "idle");
    EXPECT_EQ(inhibitors[0].mode, "block");
    EXPECT_EQ(inhibitors[0].who, "Orvo Window Host");
    EXPECT_EQ(inhibitors[0].why, "Orvo Window Host is streaming to iPad");
    // Checked while the assertion is still held, so that the release seen below can only come from
    // dropping it.
    EXPECT_FALSE(rig.login1.inhibitorReleased(0));

    assertion.reset();
    // Polled because the fake login1 may notice the release only some time after reset() returns.
    EXPECT_TRUE(test::eventually([&] { return rig.login1.inhibitorReleased(0); }));
}

TEST(DisplayWakeAssertion, IsAbsentWhenRefusedOrWithoutLogind) {
    test::Login1Rig rig;
    rig.login1.setRefusingInhibitors(true);
    EXPECT_EQ(DisplayWake(std::make_shared<platform::LinuxDisplaySleep>(rig.logind, nullptr)).assertion("x"), nullptr);

    // No socket exists at this address, so there is no bus to ask; the result must be null, just
    // as for a refusal.
    auto absent = platform::Logind::connect("unix:path=/nonexistent/bus");
    EXPECT_EQ(DisplayWake(std::make_shared<platform::LinuxDisplaySleep>(absent, nullptr)).assertion("x"), nullptr);
}

TEST(DisplayWake, DeclaringActivityResetsTheScreenSaversIdleTime) {
    test::XvfbServer xvfb("320x240x24");
    auto connection = platform::X11Connection::open(xvfb.display());
    ASSERT_TRUE(connection);
    // Milliseconds since the last input as the X server counts them, or 0 without a reply, which
    // the first check below would reject. XCB replies are allocated with malloc, hence the free
    // deleter.
    auto idleMillis = [&] {
        auto* c = connection->raw();
        std::unique_ptr<xcb_screensaver_query_info_reply_t, decltype(&std::free)> info(
            xcb_screensaver_query_info_reply(c, xcb_screensaver_query_info(c, connection->root()), nullptr),
            &std::free);
        return info ? info->ms_since_user_input : 0u;
    };
    // Idle time grows on its own and falls only on a reset. After 300 ms it is past the 250 ms
    // mark, so a later reading below the mark shows that declareActivity() reset it.
    std::this_thread::sleep_for(300ms);
    ASSERT_GE(idleMillis(), 250u);
    DisplayWake(std::make_shared<platform::LinuxDisplaySleep>(nullptr, connection)).declareActivity();
    EXPECT_LT(idleMillis(), 250u);
}

}  // namespace
}  // namespace orvo
