#pragma once
// Windows over EWMH/ICCCM on the shared X connection: the window manager's client lists,
// the clients' own properties, and X-Resource for the owners of windows that name no pid.
// Reads are plain round trips from the caller's thread (xcb is thread-safe); several
// windows are read with their requests pipelined.
#include <array>
#include <memory>

#include "platform/linux/x11_connection.h"
#include "platform/window_system.h"

namespace orvo::platform {

class X11WindowSystem : public WindowSystem {
public:
    // A null connection has no windows.
    explicit X11WindowSystem(std::shared_ptr<X11Connection> connection);
    ~X11WindowSystem() override;

    bool managed() override;
    std::vector<WindowId> stacking() override;
    std::vector<WindowDescription> windows() override;
    std::optional<WindowDescription> describe(WindowId window) override;
    std::optional<WindowId> activeWindow() override;
    std::uint32_t desktopCount() override;
    std::optional<std::uint32_t> currentDesktop() override;
    // From _NET_WM_STRUT_PARTIAL, else _NET_WM_STRUT, of the viewable clients.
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

    struct Atoms;

private:
    void sendToRoot(WindowId window, xcb_atom_t type, std::array<std::uint32_t, 5> data);
    std::vector<WindowDescription> describeAll(const std::vector<WindowId>& ids);

    std::shared_ptr<X11Connection> connection_;
    std::unique_ptr<Atoms> atoms_;
    struct Changes;
    std::shared_ptr<Changes> changes_;
};

}  // namespace orvo::platform
