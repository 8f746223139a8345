#pragma once
// Windows that tests place by hand: a front-to-back list the test edits, an active window
// and desktops. Requests change the list the way a plain window manager would (a
// maximized window keeps its size) and are recorded in order. Any thread.
#include <mutex>
#include <string>
#include <vector>

#include "platform/window_system.h"

namespace orvo::platform {

class MemoryWindowSystem : public WindowSystem {
public:
    bool managed() override;
    std::vector<WindowId> stacking() override;
    std::vector<WindowDescription> windows() override;
    std::optional<WindowDescription> describe(WindowId window) override;
    std::optional<WindowId> activeWindow() override;
    std::uint32_t desktopCount() override;
    std::optional<std::uint32_t> currentDesktop() override;
    std::vector<Strut> struts() override;

    void moveResize(WindowId window, PixelRect frame) override;
    void activate(WindowId window) override;
    void minimize(WindowId window) override;
    void clearFullscreen(WindowId window) override;
    void clearMaximized(WindowId window) override;
    void maximize(WindowId window) override;
    void makeFullscreen(WindowId window) override;
    void moveToDesktop(WindowId window, std::optional<std::uint32_t> desktop) override;

    Subscription onChange(asio::any_io_executor executor, std::function<void(WindowChange)> handler) override;

    // Without a window manager every list is empty and requests do nothing.
    void setManaged(bool managed);
    // Opens a window in front of the others (or replaces the one with its id).
    void open(WindowDescription window);
    void close(WindowId window);
    void setActive(std::optional<WindowId> window);
    void setDesktops(std::uint32_t count, std::optional<std::uint32_t> current);
    void setStruts(std::vector<Strut> struts);
    // A window manager that counts decorations another way: each window lands this far
    // from the frame asked for.
    void setPlacementOffset(std::int32_t dx, std::int32_t dy);
    // "moveResize 12 10,20 300x200", "activate 12", "minimize 12", ...
    std::vector<std::string> requests();

private:
    WindowDescription* find(WindowId window);  // under mutex_
    void record(std::string request);          // under mutex_
    void change(WindowId window, const std::string& request, const std::function<void(WindowDescription&)>& apply);

    std::mutex mutex_;
    bool managed_ = true;
    std::vector<WindowDescription> windows_;
    std::optional<WindowId> active_;
    std::uint32_t desktops_ = 1;
    std::optional<std::uint32_t> current_ = 0;
    std::vector<std::string> requests_;
    std::vector<Strut> struts_;
    std::int32_t offsetX_ = 0, offsetY_ = 0;
    SubscriberList<WindowChange> subscribers_;
};

}  // namespace orvo::platform
