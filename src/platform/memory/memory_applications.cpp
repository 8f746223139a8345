/*
 * Answers questions about applications from lists that tests fill in. Running applications are not
 * stored: each call works them out from the window system's present windows, matched by id and
 * named from the installed list. Opening a program only records its id and looks up the pid set
 * for it.
 */
#include "platform/memory/memory_applications.h"

#include <algorithm>

namespace orvo::platform {

std::vector<InstalledApplication> MemoryApplications::installed() {
    std::lock_guard lock(mutex_);
    return installed_;
}

std::optional<std::string> MemoryApplications::identify(const WindowDescription& window) {
    if (!window.applicationId.empty()) return window.applicationId;
    if (!window.className.empty()) return window.className;
    return std::nullopt;
}

std::string MemoryApplications::name(const std::string& id, const WindowDescription& window) {
    std::lock_guard lock(mutex_);
    for (auto& a : installed_)
        if (a.id == id) return a.name;
    return window.className;
}

// The mutex is not held here because name() locks it for each window added, and it is not
// recursive.
std::vector<RunningApplication> MemoryApplications::running(const std::string& id) {
    std::vector<RunningApplication> result;
    for (const auto& w : windows_->windows()) {
        if (identify(w) != id) continue;
        // One entry per process, named after its first matching window: windows with pids 7, 7 and
        // 9 give two entries.
        if (std::any_of(result.begin(), result.end(), [&](const auto& r) { return r.pid == w.pid; })) continue;
        result.push_back({id, w.pid, name(id, w)});
    }
    return result;
}

std::optional<std::int32_t> MemoryApplications::open(const std::string& id) {
    std::lock_guard lock(mutex_);
    // Recorded before the lookup, so an id without a pid still shows up in opened().
    opened_.push_back(id);
    auto it = openPids_.find(id);
    if (it == openPids_.end()) return std::nullopt;
    return it->second;
}

std::optional<Bytes> MemoryApplications::iconPNG(const std::string& id, int) {
    std::lock_guard lock(mutex_);
    auto it = icons_.find(id);
    if (it == icons_.end()) return std::nullopt;
    return it->second;
}

void MemoryApplications::setInstalled(std::vector<InstalledApplication> apps) {
    std::lock_guard lock(mutex_);
    installed_ = std::move(apps);
}

void MemoryApplications::setIcon(const std::string& id, Bytes png) {
    std::lock_guard lock(mutex_);
    icons_[id] = std::move(png);
}

void MemoryApplications::setOpenedPid(const std::string& id, std::int32_t pid) {
    std::lock_guard lock(mutex_);
    openPids_[id] = pid;
}

std::vector<std::string> MemoryApplications::opened() {
    std::lock_guard lock(mutex_);
    return opened_;
}

}  // namespace orvo::platform
