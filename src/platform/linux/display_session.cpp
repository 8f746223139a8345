#include "platform/linux/display_session.h"

#include <cstdlib>

namespace orvo::platform {

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

DisplaySessionSigns DisplaySessionSigns::fromEnvironment(bool xDisplayOpen) {
    return {environment("XDG_SESSION_TYPE"), environment("WAYLAND_DISPLAY"), xDisplayOpen};
}

DisplaySession displaySessionOf(const DisplaySessionSigns& signs) {
    const bool wayland = signs.sessionType == "wayland" || !signs.waylandDisplay.empty();
    if (wayland) return signs.xDisplayOpen ? DisplaySession::wayland : DisplaySession::waylandWithoutX;
    return signs.xDisplayOpen ? DisplaySession::x11 : DisplaySession::none;
}

std::optional<std::string> displaySessionNotice(DisplaySession session) {
    switch (session) {
    case DisplaySession::x11: return std::nullopt;
    case DisplaySession::wayland:
        return "This is a Wayland session: only X11 windows (XWayland) can be shown and controlled; "
               "sign in to an X11 session to share the whole desktop";
    case DisplaySession::waylandWithoutX:
        return "This is a Wayland session: no X display (XWayland) is open, so there is nothing to show or control; "
               "sign in to an X11 session to share the desktop";
    case DisplaySession::none:
        return "No X display is open: there is nothing to show or control; "
               "start the host in an X11 session to share its desktop";
    }
    return std::nullopt;
}

}  // namespace orvo::platform
