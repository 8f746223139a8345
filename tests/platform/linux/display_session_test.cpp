// Which session the host runs in, from the environment's signs, and what it says of each.
#include "platform/linux/display_session.h"

#include <gtest/gtest.h>

namespace orvo::platform {
namespace {

// Either Wayland sign is enough, even beside an x11 session type; whether X opened then decides
// between wayland and waylandWithoutX. With no Wayland sign, X alone decides between x11 and none,
// whatever the session type says.
TEST(DisplaySession, FromTheEnvironmentsSigns) {
    const struct {
        const char* what;
        // In order: the session type, the value of WAYLAND_DISPLAY, and whether the X display
        // opened. The type is compared with case, so "Wayland" with X present counts as x11.
        DisplaySessionSigns signs;
        DisplaySession session;
    } cases[] = {
        {"an X11 session", {"x11", "", true}, DisplaySession::x11},
        {"X without a session type", {"", "", true}, DisplaySession::x11},
        {"a tty session type with X", {"tty", "", true}, DisplaySession::x11},
        {"GNOME on Wayland with XWayland", {"wayland", "wayland-0", true}, DisplaySession::wayland},
        {"only the session type", {"wayland", "", true}, DisplaySession::wayland},
        {"only WAYLAND_DISPLAY", {"", "wayland-1", true}, DisplaySession::wayland},
        {"WAYLAND_DISPLAY beside an x11 session type", {"x11", "wayland-0", true}, DisplaySession::wayland},
        {"Wayland without XWayland", {"wayland", "wayland-0", false}, DisplaySession::waylandWithoutX},
        {"a session type of another case", {"Wayland", "", true}, DisplaySession::x11},
        {"no display at all", {"", "", false}, DisplaySession::none},
        {"a tty", {"tty", "", false}, DisplaySession::none},
        {"an X11 session whose X display did not open", {"x11", "", false}, DisplaySession::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(displaySessionOf(c.signs), c.session);
    }
}

// An empty notice means there is no limit to report, which holds for x11 alone among the four
// sessions.
TEST(DisplaySession, WhatEachSessionLeavesTheHostIsSaidPlainly) {
    EXPECT_EQ(displaySessionNotice(DisplaySession::x11), std::nullopt);
    EXPECT_EQ(displaySessionNotice(DisplaySession::wayland),
              "This is a Wayland session: only X11 windows (XWayland) can be shown and controlled; "
              "sign in to an X11 session to share the whole desktop");
    for (auto session : {DisplaySession::wayland, DisplaySession::waylandWithoutX}) {
        const auto notice = displaySessionNotice(session);
        // Stops the test before an empty optional is dereferenced below.
        ASSERT_TRUE(notice);
        EXPECT_TRUE(notice->starts_with("This is a Wayland session: ")) << *notice;
    }
    // These are the two sessions without a usable X display. Their notices must say there is
    // nothing to show and must not bring up virtual displays; waylandWithoutX therefore has to
    // satisfy both loops.
    for (auto session : {DisplaySession::waylandWithoutX, DisplaySession::none}) {
        const auto notice = displaySessionNotice(session);
        ASSERT_TRUE(notice);
        EXPECT_NE(notice->find("nothing to show"), std::string::npos) << *notice;
        EXPECT_EQ(notice->find("virtual displays"), std::string::npos) << *notice;
    }
}

}  // namespace
}  // namespace orvo::platform
