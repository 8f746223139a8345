// Permissions on X11 (a real Xvfb, with and without a window manager) and the settings link.
#include "hostkit/system/permissions.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "hostkit/system/main_executor_support.h"
#include "platform/linux/linux_desktop.h"
#include "platform/memory/memory_platform.h"
#include "support/paths.h"
#include "support/xvfb_fixture.h"

namespace orvo {
namespace {

// Both settings tests append a page name to this prefix, and the opener test expects the joined
// address back unchanged.
constexpr const char* kSettings = "x-apple.systempreferences:com.apple.preference.security?";

TEST(Permissions, OpenSettingsFormsTheAddressOfEachPage) {
    const struct {
        Permissions::Field field;
        std::string address;
    } cases[] = {{&HostPermissions::accessibility, std::string(kSettings) + "Privacy_Accessibility"},
                 {&HostPermissions::screenRecording, std::string(kSettings) + "Privacy_ScreenCapture"}};
    // Each case gets its own in-memory access, so the recorded list must hold exactly the one
    // address opened in that round.
    for (auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto access = std::make_shared<platform::MemoryDesktopAccess>();
        Permissions(access).openSettings(c.field);
        EXPECT_EQ(access->openedAddresses(), std::vector<std::string>{c.address});
    }
}

// One request covers whatever is missing: with both permissions absent the count is still 1, and
// with both present it stays 0.
TEST(Permissions, RequestAsksOnlyWhenSomethingIsMissing) {
    const struct {
        bool screen, control;
        int requests;
    } cases[] = {{true, true, 0}, {false, true, 1}, {true, false, 1}, {false, false, 1}};
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.screen << c.control);
        auto access = std::make_shared<platform::MemoryDesktopAccess>();
        access->setAccess(c.screen, c.control);
        Permissions permissions(access);
        EXPECT_EQ(permissions.current(), (HostPermissions{c.screen, c.control}));
        permissions.request();
        EXPECT_EQ(access->accessRequests(), c.requests);
    }
}

TEST(Permissions, TheLinkGoesToTheDesktopsOpenerAsOneArgument) {
    const test::TempDir dir("opener");
    const auto opener = dir / "opener";
    const auto seen = dir / "seen";
    // The script writes its argument count and first argument, so an address passed whole reads
    // back as "1|x-apple...". The temporary stream closes at the end of this statement, which has
    // to happen before the file is run.
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" << seen.string() << "'\n";
    ::chmod(opener.c_str(), 0755);
    Permissions(std::make_shared<platform::LinuxDesktopAccess>(nullptr, opener.string()))
        .openSettings(&HostPermissions::accessibility);
    std::string got;
    // The shell creates the output file before printf fills it, so a missing or still empty file
    // means trying again. The line has no newline at its end, and getline still succeeds because
    // it has read some characters.
    ASSERT_TRUE(test::eventually([&] {
        std::ifstream in(seen);
        return std::getline(in, got) && !got.empty();
    }));
    EXPECT_EQ(got, std::string("1|") + kSettings + "Privacy_Accessibility");

    // Without an opener installed nothing happens.
    Permissions(std::make_shared<platform::LinuxDesktopAccess>(nullptr, "no-such-opener-anywhere"))
        .openSettings(&HostPermissions::screenRecording);
}

// One Permissions object is asked again as the desktop changes, so current() has to reflect the
// present state rather than the state at construction. The first value of HostPermissions is
// screen recording, the second is control. A null connection gives neither.
TEST(Permissions, OnX11ScreenNeedsTheDisplayAndControlAWindowManager) {
    EXPECT_EQ(Permissions(std::make_shared<platform::LinuxDesktopAccess>(nullptr)).current(),
              (HostPermissions{false, false}));

    test::XvfbServer xvfb("640x480x24");
    auto connection = platform::X11Connection::open(xvfb.display());
    ASSERT_TRUE(connection);
    Permissions permissions(std::make_shared<platform::LinuxDesktopAccess>(connection));
    EXPECT_EQ(permissions.current(), (HostPermissions{true, false}));

    auto options = xvfb.clientOptions();
    options.discardErrors = true;
    {
        // The window manager lives only as long as this block. Control is polled because the
        // manager needs time to announce itself after starting, and again after the block because
        // its end shows with a delay too.
        test::SpawnedProcess openbox({"openbox", "--sm-disable"}, options);
        EXPECT_TRUE(test::eventually([&] { return permissions.current().accessibility; }));
        EXPECT_TRUE(permissions.current().screenRecording);
    }
    // The manager's announcement outlives it on the root window, but no longer names itself.
    EXPECT_TRUE(test::eventually([&] { return !permissions.current().accessibility; }));
}

}  // namespace
}  // namespace orvo
