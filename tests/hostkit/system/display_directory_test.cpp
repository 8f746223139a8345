// The displays offered to the tablet, read from RandR monitors of a real X server.
#include "hostkit/system/display_directory.h"

#include <gtest/gtest.h>

#include "hostkit/system/main_executor_support.h"
#include "platform/linux/x11_display_list.h"
#include "platform/virtual_display_identity.h"
#include "support/xvfb_fixture.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;

class DisplayDirectoryTest : public test::XvfbSuite {
protected:
    void SetUp() override {
        connection_ = platform::X11Connection::open(xvfb().display());
        ASSERT_TRUE(connection_);
        // A quiet pause long enough that one reconfiguration stays one burst on a loaded machine.
        list_ = std::make_shared<platform::X11DisplayList>(connection_, platform::X11DisplayListTimings{250ms});
        directory_ = std::make_unique<DisplayDirectory>(list_);
    }

    std::shared_ptr<platform::X11Connection> connection_;
    std::shared_ptr<platform::X11DisplayList> list_;
    std::unique_ptr<DisplayDirectory> directory_;
};

TEST_F(DisplayDirectoryTest, ListsMonitorsInRandrOrderWithSizesAndPrimary) {
    xvfb().setMonitors({{"left", 0, 0, 1920, 1080, false},
                        {"middle", 1920, 0, 2560, 1440, true},
                        {"right", 4480, 200, 1280, 1024, false}});
    auto displays = directory_->physicalDisplays();
    ASSERT_EQ(displays.size(), 3u);
    // RandR lists the primary monitor first, the others in the order they were made.
    EXPECT_EQ(displays[0].name, "middle");
    EXPECT_EQ(displays[1].name, "left");
    EXPECT_EQ(displays[2].name, "right");
    EXPECT_TRUE(displays[0].isMain);
    EXPECT_FALSE(displays[1].isMain);
    EXPECT_FALSE(displays[2].isMain);
    EXPECT_EQ(displays[0].width, 2560);
    EXPECT_EQ(displays[0].height, 1440);
    EXPECT_EQ(displays[2].width, 1280);
    EXPECT_EQ(displays[2].height, 1024);
    for (auto& d : displays) EXPECT_EQ(d.scale, 1.0);

    // Ids are distinct, never 0, and the same for the same monitor on every read.
    EXPECT_NE(displays[0].id, 0u);
    EXPECT_NE(displays[0].id, displays[1].id);
    EXPECT_NE(displays[1].id, displays[2].id);
    xvfb().deleteMonitor("right");
    xvfb().addMonitor({"right", 4480, 200, 1280, 1024, false});
    auto again = directory_->physicalDisplays();
    ASSERT_EQ(again.size(), 3u);
    EXPECT_EQ(again[0].id, displays[0].id);
    EXPECT_EQ(again[1].id, displays[1].id);
    EXPECT_EQ(again[2].id, displays[2].id);

    // Screens carry global bounds, measured from the main display's top left.
    auto right = directory_->screen(displays[2].id);
    ASSERT_TRUE(right);
    EXPECT_EQ(right->bounds, Rect::make(4480 - 1920, 200, 1280, 1024));
    EXPECT_EQ(directory_->mainScreen()->id, displays[0].id);
    EXPECT_EQ(directory_->screen(12345), std::nullopt);
}

TEST_F(DisplayDirectoryTest, LeavesTheStageOutAndListsTheStandIn) {
    const auto stage = VirtualDisplayIdentity::monitorName(VirtualDisplayIdentity::stageProduct);
    const auto standIn = VirtualDisplayIdentity::monitorName(VirtualDisplayIdentity::standInProduct);
    EXPECT_EQ(stage, "ORW-0001");
    xvfb().setMonitors({{standIn, 0, 0, 1512, 982, true}, {stage, 1512, 0, 1180, 820, false}});

    auto displays = directory_->physicalDisplays();
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_EQ(displays[0].name, standIn);
    EXPECT_TRUE(displays[0].isMain);
    ASSERT_EQ(directory_->screens().size(), 1u);

    // The stage is still a screen that can be looked up by its number.
    auto all = list_->monitors();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].vendor, VirtualDisplayIdentity::vendorNumber);
    EXPECT_EQ(all[1].product, VirtualDisplayIdentity::stageProduct);
    auto found = directory_->screen(all[1].id);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, stage);
    EXPECT_EQ(found->bounds, Rect::make(1512, 0, 1180, 820));
}

TEST_F(DisplayDirectoryTest, ConfigurationChangesReachTheMainExecutorOnce) {
    xvfb().setMonitors({{"only", 0, 0, 1920, 1080, true}});
    MainExecutor main;
    main.start();
    std::atomic<int> changes{0};
    std::atomic<bool> onMain{true};
    auto subscription = directory_->onChange(main.executor(), [&] {
        onMain = onMain && main.isCurrentThread();
        ++changes;
    });
    // One RandR reconfiguration: a burst of screen, CRTC and output events.
    ASSERT_EQ(xvfb().run({"xrandr", "--output", "screen", "--primary"}).exitCode, 0);
    EXPECT_TRUE(test::eventually([&] { return changes > 0; }));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(onMain);

    subscription.reset();
    ASSERT_EQ(xvfb().run({"xrandr", "--output", "screen", "--noprimary"}).exitCode, 0);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(changes, 1);
}

TEST(DisplayDirectoryWithoutDisplay, IsEmpty) {
    EXPECT_EQ(platform::X11Connection::open(":9876"), nullptr);
    DisplayDirectory directory(std::make_shared<platform::X11DisplayList>(nullptr));
    EXPECT_TRUE(directory.physicalDisplays().empty());
    EXPECT_TRUE(directory.screens().empty());
    EXPECT_EQ(directory.mainScreen(), std::nullopt);
    EXPECT_FALSE(directory.onChange(asio::system_executor(), [] {}).active());
}

}  // namespace
}  // namespace orvo
