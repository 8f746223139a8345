#pragma once
// The top-level windows of the desktop as the window manager keeps them: which exist,
// who owns them, where they are, their states and desktops, and the requests that move,
// raise, minimize or restore them. Coordinates are desktop pixels (the root window's).
// Every read reports absence as nothing, false or an empty list; requests go to the
// window manager and their results are read back by the caller, never assumed.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/subscription.h"

namespace orvo::platform {

using WindowId = std::uint32_t;

struct PixelRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// Ordinary windows are normal, dialog and utility ones; docks, desktops, splashes,
// notifications and the like are other.
enum class WindowType { normal, dialog, utility, other };

// Room a window (a panel or dock) keeps for itself along one edge of the screen, in
// desktop pixels; other windows are kept out of it.
struct Strut {
    enum class Edge { left, right, top, bottom };
    Edge edge = Edge::top;
    PixelRect area;
    friend bool operator==(const Strut&, const Strut&) = default;
};

// One managed window, as read at one moment.
struct WindowDescription {
    WindowId id = 0;
    std::int32_t pid = 0;  // 0 when no owner can be found
    std::string title;     // valid UTF-8
    WindowType type = WindowType::normal;  // untyped windows count as normal
    bool transient = false;                // has a window it belongs to
    bool viewable = false;                 // mapped, its parents too
    PixelRect frame;                       // outer frame, decorations included
    std::optional<std::uint32_t> desktop;  // nothing: on every desktop (or unknown)
    bool sticky = false;                   // asked to be on every desktop
    bool hidden = false;                   // minimized
    bool fullscreen = false;
    bool maximized = false;
    // The steps in which the client grows (WM_NORMAL_HINTS), 1 when it names none.
    std::int32_t widthIncrement = 1;
    std::int32_t heightIncrement = 1;
    // What names its application: a GTK application id, the class hint's two halves.
    std::string applicationId;
    std::string classInstance;
    std::string className;

    friend bool operator==(const WindowDescription&, const WindowDescription&) = default;
};

enum class WindowChange { clientList, activeWindow };

class WindowSystem {
public:
    virtual ~WindowSystem() = default;

    // A window manager that keeps the lists runs; without one every list is empty.
    virtual bool managed() = 0;
    // The managed windows, front to back.
    virtual std::vector<WindowId> stacking() = 0;
    // Every managed window described, front to back.
    virtual std::vector<WindowDescription> windows() = 0;
    virtual std::optional<WindowDescription> describe(WindowId window) = 0;
    virtual std::optional<WindowId> activeWindow() = 0;
    virtual std::uint32_t desktopCount() = 0;
    virtual std::optional<std::uint32_t> currentDesktop() = 0;
    // The struts of the windows on screen.
    virtual std::vector<Strut> struts() = 0;

    // Outer frame, decorations included: the frame's corner is placed (north-west gravity,
    // asked for explicitly) and the client is given the frame's size less the decorations.
    virtual void moveResize(WindowId window, PixelRect frame) = 0;
    // Raises, gives focus and restores a minimized window.
    virtual void activate(WindowId window) = 0;
    virtual void minimize(WindowId window) = 0;
    virtual void clearFullscreen(WindowId window) = 0;
    virtual void clearMaximized(WindowId window) = 0;
    virtual void maximize(WindowId window) = 0;
    virtual void makeFullscreen(WindowId window) = 0;
    // Nothing: every desktop.
    virtual void moveToDesktop(WindowId window, std::optional<std::uint32_t> desktop) = 0;

    // Called after the list of windows or the active window changed.
    virtual Subscription onChange(asio::any_io_executor executor, std::function<void(WindowChange)> handler) = 0;
};

}  // namespace orvo::platform
