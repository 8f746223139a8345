/*
 * Merges two monitor lists, the physical ones a test sets and the ones placed by name, and answers
 * queries with the first followed by the second. A change to either list ends in publish(), which
 * builds the merged list under the mutex and hands it to the display list once the mutex is free.
 * Displays and their modes are separate state, so changing a mode leaves both monitor lists as
 * they were. Scripted refusals are flags that the affected calls test for themselves.
 */
#include "platform/memory/memory_virtual_monitors.h"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

namespace orvo::platform {

MemoryVirtualMonitors::MemoryVirtualMonitors(std::shared_ptr<MemoryDisplayList> list) : list_(std::move(list)) {}

// Only the low 16 bits of the hash are kept, so ids run from 0x10000 to 0x1ffff: a hash ending in
// 0x00ab gives 0x100ab.
std::uint32_t MemoryVirtualMonitors::idOf(const std::string& name) {
    // Like an atom: the same for every monitor of that name.
    return 0x10000u + static_cast<std::uint32_t>(std::hash<std::string>{}(name) & 0xffffu);
}

// The caller must already hold mutex_; locking here would deadlock, since std::mutex is not
// recursive.
std::vector<Monitor> MemoryVirtualMonitors::listLocked() const {
    std::vector<Monitor> list = physical_;
    for (auto& [name, rect] : ours_) {
        Monitor m;
        m.id = idOf(name);
        m.name = name;
        m.x = rect.x;
        m.y = rect.y;
        m.width = rect.width;
        m.height = rect.height;
        // A name that does not parse leaves vendor and product as Monitor initializes them.
        if (auto make = parseMonitorMake(name)) {
            m.vendor = make->vendor;
            m.product = make->product;
        }
        list.push_back(std::move(m));
    }
    return list;
}

// Takes over the caller's held lock and releases it, so callers must not touch guarded members
// afterwards. The list and the pointer are copied first, and setMonitors() runs unlocked so that
// code it reaches can call back into this object.
void MemoryVirtualMonitors::publish(std::unique_lock<std::mutex>& lock) {
    auto list = listLocked();
    auto target = list_;
    lock.unlock();
    if (target) target->setMonitors(std::move(list));
}

std::optional<std::vector<Monitor>> MemoryVirtualMonitors::monitors() {
    std::lock_guard lock(mutex_);
    // Failure is nullopt, which differs from an empty list of monitors.
    if (failList_) return std::nullopt;
    return listLocked();
}

std::uint32_t MemoryVirtualMonitors::place(const std::string& name, const MonitorRect& rect) {
    std::unique_lock lock(mutex_);
    // Recorded before the checks, so refused attempts show up in calls() too.
    calls_.push_back(fmt::format("place {} {},{} {}x{}", name, rect.x, rect.y, rect.width, rect.height));
    // The scripted failure wins over the limit. Either throw leaves the placed monitors and the
    // display list unchanged.
    if (placeFailure_) throw *placeFailure_;
    // Only the right and bottom edges are checked, and touching the limit is allowed: x 1920 with
    // width 1180 ends at 3100, which fits a limit of 3100 but not 3099.
    if (limit_ && (std::int64_t(rect.x) + rect.width > limit_->width ||
                   std::int64_t(rect.y) + rect.height > limit_->height))
        throw VirtualMonitorFailure::tooLarge(fmt::format("beyond {}x{}", limit_->width, limit_->height));
    // Placing a known name again swaps its rectangle in place, so the monitor keeps its position
    // in the merged list.
    auto it = std::find_if(ours_.begin(), ours_.end(), [&](const auto& entry) { return entry.first == name; });
    if (it == ours_.end()) ours_.emplace_back(name, rect);
    else it->second = rect;
    publish(lock);
    return idOf(name);
}

// An unknown name is still recorded and published. The backdrop goes as well, so a monitor placed
// again under this name starts without one.
void MemoryVirtualMonitors::remove(const std::string& name) {
    std::unique_lock lock(mutex_);
    calls_.push_back("remove " + name);
    std::erase_if(ours_, [&](const auto& entry) { return entry.first == name; });
    backdrops_.erase(name);
    publish(lock);
}

std::optional<ScreenLimit> MemoryVirtualMonitors::screenLimit() {
    std::lock_guard lock(mutex_);
    return limit_;
}

// Applies to later place() calls; monitors already placed beyond the new limit stay.
void MemoryVirtualMonitors::setScreenLimit(std::optional<ScreenLimit> limit) {
    std::lock_guard lock(mutex_);
    limit_ = limit;
}

void MemoryVirtualMonitors::showBackdrop(const std::string& name, BackdropColor color) {
    std::lock_guard lock(mutex_);
    calls_.push_back(fmt::format("backdrop {} {},{},{}", name, color.red, color.green, color.blue));
    backdrops_[name] = color;
}

std::vector<PhysicalDisplay> MemoryVirtualMonitors::physicalDisplays() {
    std::lock_guard lock(mutex_);
    return displays_;
}

std::vector<DisplayMode> MemoryVirtualMonitors::modes(std::uint32_t display) {
    std::lock_guard lock(mutex_);
    auto it = offered_.find(display);
    return it == offered_.end() ? std::vector<DisplayMode>{} : it->second;
}

// A refusal returns before anything is recorded. Otherwise the whole map is recorded, ids without
// a display change nothing, and displays not in the map keep their mode. The modes are not
// compared with the offered ones.
std::optional<int> MemoryVirtualMonitors::setModes(const std::map<std::uint32_t, DisplayMode>& modes) {
    std::lock_guard lock(mutex_);
    if (refuseConfiguring_) return std::nullopt;
    configurations_.push_back(modes);
    for (auto& d : displays_)
        if (auto it = modes.find(d.id); it != modes.end()) d.mode = it->second;
    return 0;
}

void MemoryVirtualMonitors::setPhysicalMonitors(std::vector<Monitor> monitors) {
    std::unique_lock lock(mutex_);
    physical_ = std::move(monitors);
    publish(lock);
}

// Replaces both together, so leaving out the offered modes clears the earlier ones.
void MemoryVirtualMonitors::setPhysicalDisplays(std::vector<PhysicalDisplay> displays,
                                                std::map<std::uint32_t, std::vector<DisplayMode>> offered) {
    std::lock_guard lock(mutex_);
    displays_ = std::move(displays);
    offered_ = std::move(offered);
}

// Unlike setModes(), this adds nothing to configurations(), which keeps requested changes apart
// from those the system made.
void MemoryVirtualMonitors::changeMode(std::uint32_t display, DisplayMode mode) {
    std::lock_guard lock(mutex_);
    for (auto& d : displays_)
        if (d.id == display) d.mode = mode;
}

void MemoryVirtualMonitors::failList(bool fail) {
    std::lock_guard lock(mutex_);
    failList_ = fail;
}

void MemoryVirtualMonitors::refusePlacing(std::optional<VirtualMonitorFailure> failure) {
    std::lock_guard lock(mutex_);
    placeFailure_ = std::move(failure);
}

void MemoryVirtualMonitors::refuseConfiguring(bool refuse) {
    std::lock_guard lock(mutex_);
    refuseConfiguring_ = refuse;
}

std::vector<std::string> MemoryVirtualMonitors::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::map<std::uint32_t, DisplayMode>> MemoryVirtualMonitors::configurations() const {
    std::lock_guard lock(mutex_);
    return configurations_;
}

std::optional<MonitorRect> MemoryVirtualMonitors::placed(const std::string& name) const {
    std::lock_guard lock(mutex_);
    for (auto& [n, rect] : ours_)
        if (n == name) return rect;
    return std::nullopt;
}

std::optional<BackdropColor> MemoryVirtualMonitors::backdrop(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = backdrops_.find(name);
    if (it == backdrops_.end()) return std::nullopt;
    return it->second;
}

}  // namespace orvo::platform
