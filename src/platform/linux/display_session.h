#pragma once
// What kind of graphical session the host runs in, and what that leaves it to show. The
// host is an X11 client: in a Wayland session it reaches only the X11 windows XWayland
// shows, and without any X display there is nothing to capture or control.
#include <optional>
#include <string>

namespace orvo::platform {

enum class DisplaySession {
    x11,              // an X11 session: the whole desktop
    wayland,          // Wayland with an X display (XWayland): its X11 windows only
    waylandWithoutX,  // Wayland and no X display
    none,             // no display at all
};

struct DisplaySessionSigns {
    std::string sessionType;     // $XDG_SESSION_TYPE
    std::string waylandDisplay;  // $WAYLAND_DISPLAY
    bool xDisplayOpen = false;   // whether an X display could be opened

    // The environment's signs, with whether the program opened an X display.
    static DisplaySessionSigns fromEnvironment(bool xDisplayOpen);
};

DisplaySession displaySessionOf(const DisplaySessionSigns& signs);

// The log line that tells what such a session leaves the host; nothing for X11.
std::optional<std::string> displaySessionNotice(DisplaySession session);

}  // namespace orvo::platform
