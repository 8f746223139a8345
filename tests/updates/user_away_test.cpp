// Away means locked, or idle for the limit; the idle time comes from a real X server.
#include <gtest/gtest.h>

#include <thread>

#include "support/xvfb_fixture.h"
#include "updates/user_away.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;

// The limit is ten minutes and includes its end: 599,999 ms is present, 600,000 ms is away. A lock
// decides alone, even with 0 ms idle.
TEST(UserAway, LockedOrIdleLongEnoughAndAnUnknownIdleTimeIsPresent) {
    struct Case {
        bool locked;
        std::optional<std::chrono::milliseconds> idle;
        bool away;
    };
    const Case cases[] = {
        {true, std::nullopt, true}, {false, std::nullopt, false}, {false, 599'999ms, false},
        {false, 600'000ms, true},   {true, 0ms, true},
    };
    for (const auto& c : cases) {
        UserAwayProbe probe{[&] { return c.locked; }, [&] { return c.idle; }};
        EXPECT_EQ(probe(), c.away) << c.locked << " " << (c.idle ? c.idle->count() : -1);
    }
}

// The server is shared by the suite, so idle readings are compared with each other and not with
// zero.
class X11Idle : public test::XvfbSuite {};

TEST_F(X11Idle, GrowsWithoutInputAndStartsAgainAfterAKeyPress) {
    auto first = x11IdleTime(xvfb().display());
    ASSERT_TRUE(first);
    std::this_thread::sleep_for(300ms);
    auto later = x11IdleTime(xvfb().display());
    ASSERT_TRUE(later);
    // The 50 ms below the sleep allow for coarse readings.
    EXPECT_GE(*later - *first, 250ms);
    auto pressed = xvfb().run({"xdotool", "key", "shift"});
    ASSERT_EQ(pressed.exitCode, 0);
    auto after = x11IdleTime(xvfb().display());
    ASSERT_TRUE(after);
    // The key press restarts the count, so this reading covers only the time since it.
    EXPECT_LT(*after, *later);
}

TEST(X11IdleWithoutServer, IsUnknown) { EXPECT_FALSE(x11IdleTime(":4095")); }

}  // namespace
}  // namespace orvo
