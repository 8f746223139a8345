// The screen lock from logind's LockedHint, with the fake login1 on a private bus.
#include "hostkit/system/screen_lock.h"

#include <gtest/gtest.h>

#include "hostkit/system/login1_rig.h"
#include "hostkit/system/main_executor_support.h"

namespace orvo {
namespace {

// Follows a change of the fake login1 through Logind and ScreenLock to the observer, and checks
// both the order of the events and the thread they run on.
TEST(ScreenLock, LockAndUnlockArriveOnTheMainExecutor) {
    test::Login1Rig rig;
    ASSERT_TRUE(rig.logind->available());
    ScreenLock lock(rig.logind);
    EXPECT_FALSE(lock.isLocked());

    MainExecutor main;
    main.start();
    test::Received<std::string> events;
    // Written by the handlers on the main executor's thread and read by the test's own, hence
    // atomic.
    std::atomic<bool> allOnMain{true};
    auto note = [&](const char* what) {
        // The text pointer is captured by value because the parameter is gone once note returns,
        // while the handler runs later.
        return [&, what] {
            allOnMain = allOnMain && main.isCurrentThread();
            events.add(what);
        };
    };
    // Declared after the events and the flag its handlers refer to, so it is destroyed before
    // them.
    auto subscription = lock.observe(main.executor(), note("locked"), note("unlocked"));

    rig.login1.setLocked(true);
    // Waiting here keeps the session locked until the first event is in, so that isLocked() can be
    // checked between the two changes.
    ASSERT_TRUE(test::eventually([&] { return events.size() == 1; }));
    EXPECT_TRUE(lock.isLocked());
    rig.login1.setLocked(false);
    ASSERT_TRUE(test::eventually([&] { return events.size() == 2; }));
    EXPECT_FALSE(lock.isLocked());
    EXPECT_EQ(events.values(), (std::vector<std::string>{"locked", "unlocked"}));
    EXPECT_TRUE(allOnMain);
}

// The session is locked before anyone connects, so no change follows and the state has to be read
// at the start.
TEST(ScreenLock, ReadsTheStateAtConnection) {
    test::PrivateBus bus;
    test::FakeLogin1 login1(bus.address());
    login1.setLocked(true);
    ScreenLock lock(platform::Logind::connect(bus.address()));
    EXPECT_TRUE(lock.isLocked());
}

// First a bus without login1, then no bus at all. In both cases connect still returns an object
// that can be asked, and the lock reads as open.
TEST(ScreenLock, IsUnlockedWithoutLogind) {
    test::PrivateBus bus;
    auto withoutService = platform::Logind::connect(bus.address());
    EXPECT_FALSE(withoutService->available());
    EXPECT_FALSE(ScreenLock(withoutService).isLocked());

    auto withoutBus = platform::Logind::connect("unix:path=/nonexistent/bus");
    EXPECT_FALSE(withoutBus->available());
    EXPECT_FALSE(ScreenLock(withoutBus).isLocked());
}

}  // namespace
}  // namespace orvo
