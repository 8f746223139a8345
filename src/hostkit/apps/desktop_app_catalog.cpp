/*
 * Builds the list of running applications from the open windows and reports it when it changes.
 * Window changes and a timer both lead to refresh, which reads the windows on the compute executor
 * and posts the result back to the main executor, where it is compared with the last list and
 * handed to onChange. The changing state is used on the main executor alone and so has no lock.
 */
#include "hostkit/apps/desktop_app_catalog.h"

#include <unistd.h>

#include <algorithm>

#include "platform/text_encoding.h"

namespace orvo {

namespace {

constexpr int kMinimumWidth = 120;
constexpr int kMinimumHeight = 80;

bool ordinary(const platform::WindowDescription& w) {
    return w.type == platform::WindowType::normal || w.type == platform::WindowType::dialog;
}

bool choosable(const platform::WindowDescription& w) {
    return ordinary(w) && !w.title.empty() && w.frame.width >= kMinimumWidth && w.frame.height >= kMinimumHeight;
}

}  // namespace

DesktopAppCatalog::DesktopAppCatalog(Executor main, Executor compute, std::shared_ptr<platform::WindowSystem> windows,
                                     std::shared_ptr<platform::Applications> applications, std::int32_t ownPid,
                                     AppCatalogTimings timings)
    : main_(std::move(main)),
      compute_(std::move(compute)),
      windows_(std::move(windows)),
      applications_(std::move(applications)),
      ownPid_(ownPid),
      timings_(timings) {}

AppCatalog::Factory DesktopAppCatalog::factory(Executor main, Executor compute,
                                               std::shared_ptr<platform::WindowSystem> windows,
                                               std::shared_ptr<platform::Applications> applications,
                                               AppCatalogTimings timings) {
    return [=]() -> std::shared_ptr<AppCatalog> {
        return std::make_shared<DesktopAppCatalog>(main, compute, windows, applications,
                                                   static_cast<std::int32_t>(::getpid()), timings);
    };
}

std::vector<AppInfo> DesktopAppCatalog::assemble(platform::WindowSystem& windows,
                                                 platform::Applications& applications, std::int32_t ownPid) {
    const auto all = windows.windows();  // front to back
    const auto active = windows.activeWindow();
    std::optional<std::string> activeApp;
    std::vector<AppInfo> apps;  // in order of each application's front-most window
    for (const auto& w : all) {
        if (w.pid == 0 || w.pid == ownPid || !ordinary(w)) continue;
        auto id = applications.identify(w);
        if (!id) continue;
        // Noted before the choosable test, so an active window too small or untitled to be listed
        // still marks its application as active.
        if (active == w.id) activeApp = *id;
        auto app = std::find_if(apps.begin(), apps.end(), [&](const AppInfo& a) { return a.bundleID == *id; });
        if (app == apps.end()) {
            apps.push_back(AppInfo{*id, applications.name(*id, w), false, {}});
            // push_back may have moved the elements, so the iterator is taken afresh.
            app = apps.end() - 1;
        }
        // An application whose windows all fail this test stays in the list with no windows.
        if (choosable(w)) app->windows.push_back(WindowInfo{w.id, w.title});
    }
    for (auto& a : apps) a.isActive = activeApp == a.bundleID;
    platform::sortByName(apps, [](const AppInfo& a) { return a.name; });
    return apps;
}

void DesktopAppCatalog::start() {
    if (running_) return;
    running_ = true;
    // An empty optional differs from any list, so the first refresh is reported even when it finds
    // no applications.
    apps_.reset();
    // This object owns the subscription and the timer, so a strong pointer inside either would
    // form a cycle and keep the catalog alive.
    std::weak_ptr<DesktopAppCatalog> weak = weak_from_this();
    changes_ = windows_->onChange(main_, [weak](platform::WindowChange) {
        if (auto self = weak.lock()) self->refresh();
    });
    auto tick = [weak, interval = timings_.refreshInterval]() -> asio::awaitable<void> {
        while (co_await sleepFor(interval)) {
            // The strong pointer lasts for one round and is gone again during the sleep.
            auto self = weak.lock();
            if (!self) co_return;
            self->refresh();
        }
    };
    timer_ = Task<void>::spawn(main_, std::move(tick));
    refresh();
}

void DesktopAppCatalog::stop() {
    running_ = false;
    changes_.reset();
    timer_.cancel();
}

void DesktopAppCatalog::refresh() {
    // The flag stays set until the main executor has taken the result, so reads do not overlap. If
    // the catalog is stopped and started again during a read, that read serves as the first
    // refresh.
    if (!running_ || refreshing_) return;  // the next change or tick refreshes again
    refreshing_ = true;
    // The posted work holds a strong pointer, so the catalog outlives a read in progress; it must
    // therefore be owned by a shared_ptr.
    asio::post(compute_, [self = shared_from_this()] {
        auto apps = assemble(*self->windows_, *self->applications_, self->ownPid_);
        asio::post(self->main_, [self, apps = std::move(apps)]() mutable {
            self->refreshing_ = false;
            // A refresh that ends after stop reports nothing.
            if (!self->running_ || self->apps_ == apps) return;
            // A copy is kept for the next comparison because the list itself is moved into the
            // callback.
            self->apps_ = apps;
            if (self->onChange) self->onChange(std::move(apps));
        });
    });
}

std::optional<Bytes> DesktopAppCatalog::iconPNG(const std::string& bundleID) {
    if (auto it = icons_.find(bundleID); it != icons_.end()) return it->second;
    auto png = applications_->iconPNG(bundleID, kIconSize);
    if (!png) return std::nullopt;  // failures are not kept
    // With 300 icons held, a new identifier empties the map and becomes its only entry; the
    // dropped icons are fetched again when asked for.
    if (icons_.size() >= kIconCacheLimit) icons_.clear();
    icons_[bundleID] = *png;
    return png;
}

std::vector<InstalledApp> DesktopAppCatalog::installedApps() {
    std::vector<InstalledApp> apps;
    for (auto& a : applications_->installed()) apps.push_back(InstalledApp{a.id, a.name});
    return apps;
}

}  // namespace orvo
