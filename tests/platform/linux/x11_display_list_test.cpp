#include "platform/linux/x11_display_list.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "support/xvfb_fixture.h"

namespace orvo::platform {
namespace {

class X11DisplayListTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { xvfb_ = new test::XvfbServer(); }
    static void TearDownTestSuite() {
        delete xvfb_;
        xvfb_ = nullptr;
    }
    static test::XvfbServer* xvfb_;
};
test::XvfbServer* X11DisplayListTest::xvfb_ = nullptr;

TEST_F(X11DisplayListTest, ListsMonitorsInOrder) {
    xvfb_->setMonitors({{"phys0", 0, 0, 1920, 1080, false}, {"phys1", 1920, 0, 1280, 1024, true}});
    auto connection = X11Connection::open(xvfb_->display());
    ASSERT_TRUE(connection);
    X11DisplayList list(connection);
    auto monitors = list.monitors();
    ASSERT_EQ(monitors.size(), 2u);
    EXPECT_EQ(monitors[0].name, "phys1");
    EXPECT_EQ(monitors[1].name, "phys0");
    EXPECT_TRUE(monitors[0].primary);
    asio::io_context io;
    int changes = 0;
    auto sub = list.onChange(io.get_executor(), [&] { ++changes; });
    auto r = xvfb_->run({"xrandr", "--output", "screen", "--off"});
    printf("%d %s\n", r.exitCode, r.output.c_str());
    r = xvfb_->run({"xrandr", "--output", "screen", "--auto"});
    printf("%d %s\n", r.exitCode, r.output.c_str());
    r = xvfb_->run({"xrandr", "--listmonitors"});
    printf("%d %s\n", r.exitCode, r.output.c_str());
    r = xvfb_->run({"xrandr"});
    printf("%d %s\n", r.exitCode, r.output.c_str());
    io.run_for(std::chrono::milliseconds(300));
    EXPECT_GT(changes, 0);
    printf("changes %d\n", changes);
}

}  // namespace
}  // namespace orvo::platform
