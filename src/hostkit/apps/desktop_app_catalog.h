#pragma once
// The catalog of the desktop: running applications with their windows, read on the
// compute executor whenever the window manager's client list or active window changes
// and every 2 seconds; installed applications and icons from the desktop entries.
#include <chrono>
#include <map>
#include <memory>
#include <optional>

#include "hostkit/apps/app_catalog.h"
#include "platform/applications.h"
#include "platform/window_system.h"
#include "runtime/executor.h"
#include "runtime/task.h"

namespace orvo {

struct AppCatalogTimings {
    SteadyDuration refreshInterval = std::chrono::seconds(2);
};

class DesktopAppCatalog final : public AppCatalog, public std::enable_shared_from_this<DesktopAppCatalog> {
public:
    static constexpr int kIconSize = 128;
    static constexpr std::size_t kIconCacheLimit = 300;  // emptied whole when reached

    // Main executor; `compute` takes the window reads and the desktop-entry scans.
    DesktopAppCatalog(Executor main, Executor compute, std::shared_ptr<platform::WindowSystem> windows,
                      std::shared_ptr<platform::Applications> applications, std::int32_t ownPid,
                      AppCatalogTimings timings = {});
    static Factory factory(Executor main, Executor compute, std::shared_ptr<platform::WindowSystem> windows,
                           std::shared_ptr<platform::Applications> applications, AppCatalogTimings timings = {});

    void start() override;
    void stop() override;
    std::optional<Bytes> iconPNG(const std::string& bundleID) override;
    std::vector<InstalledApp> installedApps() override;

    // The list as the windows show it now; any thread but the main executor's.
    static std::vector<AppInfo> assemble(platform::WindowSystem& windows, platform::Applications& applications,
                                         std::int32_t ownPid);

private:
    void refresh();

    const Executor main_;
    const Executor compute_;
    const std::shared_ptr<platform::WindowSystem> windows_;
    const std::shared_ptr<platform::Applications> applications_;
    const std::int32_t ownPid_;
    const AppCatalogTimings timings_;

    // Main executor only.
    bool running_ = false;
    bool refreshing_ = false;
    std::optional<std::vector<AppInfo>> apps_;  // nothing until the first refresh after start
    platform::Subscription changes_;
    Task<void> timer_;
    std::map<std::string, Bytes> icons_;
};

}  // namespace orvo
