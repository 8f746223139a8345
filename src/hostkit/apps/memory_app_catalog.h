#pragma once
// An application catalog without a desktop behind it, which tests fill and watch.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hostkit/apps/app_catalog.h"
#include "platform/memory/call_script.h"
#include "runtime/executor.h"

namespace orvo {

class MemoryAppCatalog final : public AppCatalog, public std::enable_shared_from_this<MemoryAppCatalog> {
public:
    MemoryAppCatalog(Executor main, std::shared_ptr<CallLog> log) : main_(std::move(main)), log_(std::move(log)) {}
    static Factory factoryFor(std::shared_ptr<MemoryAppCatalog> catalog);

    void start() override;
    void stop() override;
    std::optional<Bytes> iconPNG(const std::string& bundleID) override;
    std::vector<InstalledApp> installedApps() override;

    // A refresh that finds these applications; reported when running and changed.
    void setApps(std::vector<AppInfo> apps);
    void setIcon(const std::string& bundleID, Bytes png);
    void setInstalledApps(std::vector<InstalledApp> apps);

private:
    void refresh(std::vector<AppInfo> apps, bool first);

    Executor main_;
    std::shared_ptr<CallLog> log_;
    std::mutex mutex_;
    bool running_ = false;
    std::vector<AppInfo> apps_;
    std::optional<std::vector<AppInfo>> reported_;
    std::map<std::string, Bytes> icons_;
    std::vector<InstalledApp> installed_;
};

}  // namespace orvo
