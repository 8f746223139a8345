/*
 * Serves application lists and icons from memory, records the catalog calls it receives in a log,
 * and reports lists through onChange. start and setApps both pass their list to refresh, which
 * posts to the main executor and decides there whether to report. One mutex guards the lists and
 * the running flag, so they can be filled from another thread.
 */
#include "hostkit/apps/memory_app_catalog.h"

#include <asio/post.hpp>

namespace orvo {

AppCatalog::Factory MemoryAppCatalog::factoryFor(std::shared_ptr<MemoryAppCatalog> catalog) {
    return [catalog]() -> std::shared_ptr<AppCatalog> {
        // Each call gives out the same object, so whoever made the factory can go on filling the
        // catalog in use.
        catalog->log_->add("catalog.make");
        return catalog;
    };
}

void MemoryAppCatalog::start() {
    log_->add("catalog.start");
    std::vector<AppInfo> apps;
    {
        std::lock_guard lock(mutex_);
        running_ = true;
        reported_.reset();
        apps = apps_;
    }
    refresh(std::move(apps), true);
}

void MemoryAppCatalog::stop() {
    log_->add("catalog.stop");
    std::lock_guard lock(mutex_);
    running_ = false;
}

void MemoryAppCatalog::setApps(std::vector<AppInfo> apps) {
    {
        std::lock_guard lock(mutex_);
        apps_ = apps;
        if (!running_) return;  // the first refresh after start finds them
    }
    refresh(std::move(apps), false);
}

// Like the real catalog, a refresh reports on the main executor, and only a list that
// differs from the last one reported (the first after start always counts).
void MemoryAppCatalog::refresh(std::vector<AppInfo> apps, bool first) {
    asio::post(main_, [self = shared_from_this(), apps = std::move(apps), first] {
        std::function<void(std::vector<AppInfo>)> report;
        {
            std::lock_guard lock(self->mutex_);
            // Checked when the posted work runs, because stop may have come after it was posted.
            if (!self->running_) return;
            if (!first && self->reported_ == apps) return;
            self->reported_ = apps;
            // The callback is copied under the lock but called after its release, so it may call
            // setApps or iconPNG without deadlocking on the mutex.
            report = self->onChange;
        }
        if (report) report(apps);
    });
}

std::optional<Bytes> MemoryAppCatalog::iconPNG(const std::string& bundleID) {
    // Logged before the lookup, so a request for an unknown icon is recorded too.
    log_->add("catalog.iconPNG " + bundleID);
    std::lock_guard lock(mutex_);
    auto it = icons_.find(bundleID);
    if (it == icons_.end()) return std::nullopt;
    return it->second;
}

std::vector<InstalledApp> MemoryAppCatalog::installedApps() {
    log_->add("catalog.installedApps");
    std::lock_guard lock(mutex_);
    return installed_;
}

void MemoryAppCatalog::setIcon(const std::string& bundleID, Bytes png) {
    std::lock_guard lock(mutex_);
    icons_[bundleID] = std::move(png);
}

void MemoryAppCatalog::setInstalledApps(std::vector<InstalledApp> apps) {
    std::lock_guard lock(mutex_);
    installed_ = std::move(apps);
}

}  // namespace orvo
