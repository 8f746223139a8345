#pragma once
// Applications on an X11 desktop: installed ones from XDG desktop entries, running ones
// named by the entry their window matches (GTK application id, StartupWMClass, class hint,
// command line), else by the window's own names; programs started with posix_spawn and the
// entry's argument vector, never a shell.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "platform/applications.h"
#include "platform/linux/xdg_desktop_entries.h"

namespace orvo::platform {

struct X11ApplicationsTimings {
    // Desktop entries read for naming windows are read again after this long.
    std::chrono::steady_clock::duration rescanAfter = std::chrono::seconds(10);
};

class X11Applications : public Applications {
public:
    X11Applications(std::shared_ptr<WindowSystem> windows, XdgLocations locations, X11ApplicationsTimings timings = {});

    std::vector<InstalledApplication> installed() override;
    std::optional<std::string> identify(const WindowDescription& window) override;
    std::string name(const std::string& id, const WindowDescription& window) override;
    std::vector<RunningApplication> running(const std::string& id) override;
    std::optional<std::int32_t> open(const std::string& id) override;
    std::optional<Bytes> iconPNG(const std::string& id, int size) override;

private:
    using Entries = std::shared_ptr<const std::map<std::string, DesktopEntry>>;
    Entries entries(bool fresh = false);

    std::shared_ptr<WindowSystem> windows_;
    const XdgLocations locations_;
    const X11ApplicationsTimings timings_;
    std::mutex mutex_;
    Entries entries_;
    std::chrono::steady_clock::time_point scannedAt_;
};

}  // namespace orvo::platform
