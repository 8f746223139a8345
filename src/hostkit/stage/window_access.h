#pragma once
// The windows of other applications as the stage reaches them: an application's standard
// windows, one window by number, its main window, and each window's frame, states and
// moves. Frames are global points (origin at the main display's top left; one point is
// one pixel on X11). Without control of the desktop (no XTest or no window manager)
// every list is empty and every lookup finds nothing. Main executor, except frame and
// the lookups, which read only and may run anywhere.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/geometry.h"
#include "platform/desktop_access.h"
#include "platform/display_list.h"
#include "platform/window_system.h"

namespace orvo {

class WindowAccess;

// One window of an application.
class AXWindow {
public:
    AXWindow(std::shared_ptr<WindowAccess> access, std::uint32_t number, std::int32_t pid)
        : access_(std::move(access)), number_(number), pid_(pid) {}

    // The window server's number (the X window id), as the catalog lists it.
    std::uint32_t number() const { return number_; }
    std::int32_t pid() const { return pid_; }

    // The outer frame; nothing once the window is gone.
    std::optional<Rect> frame() const;
    // One request to the window manager; read the frame back for the result.
    void setFrame(const Rect& frame) const;
    // Raises and focuses it, restoring it when minimized; its application comes to the front.
    void raise() const;
    std::optional<std::string> title() const;
    bool isOnScreen() const;
    bool isMinimized() const;
    void minimize() const;
    bool isFullScreen() const;
    void exitFullScreen() const;
    // A maximized window ignores any size asked of it.
    bool isMaximized() const;
    void unmaximize() const;
    void maximize() const;
    void makeFullScreen() const;
    // Asked to be on every desktop.
    bool isSticky() const;
    // The steps in points in which it grows: 1 x 1 unless the client names its own
    // (a terminal's character cell); nothing once it is gone.
    std::optional<Size> resizeIncrement() const;

    friend bool operator==(const AXWindow& a, const AXWindow& b) { return a.number_ == b.number_; }

private:
    std::optional<platform::WindowDescription> read() const;

    std::shared_ptr<WindowAccess> access_;
    std::uint32_t number_;
    std::int32_t pid_;
};

// Made with std::make_shared: the windows it finds hold it.
class WindowAccess : public std::enable_shared_from_this<WindowAccess> {
public:
    WindowAccess(std::shared_ptr<platform::WindowSystem> windows, std::shared_ptr<platform::DesktopAccess> access,
                 std::shared_ptr<platform::DisplayList> displays);

    // Windows may be read and moved.
    bool allowed() const;
    // The application's standard windows (ordinary, not belonging to another), front to back.
    std::vector<AXWindow> windows(std::int32_t pid);
    // The standard window with this number, when the application owns it.
    std::optional<AXWindow> window(std::uint32_t number, std::int32_t pid);
    // X11 has no global menu to choose a window from: always false.
    bool showFromWindowMenu(const std::string& title, std::int32_t pid);
    // The active window when it is one of the application's standard windows, else its
    // first standard window.
    std::optional<AXWindow> mainWindow(std::int32_t pid);
    // The owner of the active window.
    std::optional<std::int32_t> frontmostPid();

    platform::WindowSystem& system() const { return *windows_; }
    // Converts between desktop pixels and global points.
    Rect toGlobal(const platform::PixelRect& r) const;
    platform::PixelRect toDesktop(const Rect& r) const;

private:
    static bool isStandard(const platform::WindowDescription& d);

    std::shared_ptr<platform::WindowSystem> windows_;
    std::shared_ptr<platform::DesktopAccess> access_;
    std::shared_ptr<platform::DisplayList> displays_;
};

}  // namespace orvo
