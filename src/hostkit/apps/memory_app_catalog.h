#pragma once
// Application catalogs without a desktop behind them: one that tests fill and watch, and
// the program's empty one until the real catalog is built.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hostkit/apps/app_catalog.h"
#include "hostkit/core/executor.h"
#include "platform/memory/call_script.h"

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

// Finds no applications: its one refresh reports the empty list.
class EmptyAppCatalog final : public AppCatalog, public std::enable_shared_from_this<EmptyAppCatalog> {
public:
    explicit EmptyAppCatalog(Executor main) : main_(std::move(main)) {}
    static Factory factory(Executor main);

    void start() override;
    void stop() override { running_ = false; }
    std::optional<Bytes> iconPNG(const std::string&) override { return std::nullopt; }
    std::vector<InstalledApp> installedApps() override { return {}; }

private:
    Executor main_;
    bool running_ = false;  // main executor only
};

}  // namespace orvo
