/*
 * Matches X11 windows to desktop entries and starts programs from those entries. Most lookups go
 * through entries(), a cached scan of the entry folders shared by all threads under one mutex and
 * replaced as a whole when it is too old. identify() turns a window into an id, and running()
 * applies it to every open window to find the processes behind an id. open() and iconPNG() go the
 * other way, from an id to its entry.
 */
#include "platform/linux/x11_applications.h"

#include <algorithm>
#include <cctype>

#include "platform/linux/linux_desktop.h"
#include "platform/text_encoding.h"

namespace orvo::platform {

namespace {

std::string lower(std::string text) {
    // The cast to unsigned char is needed because tolower is undefined for negative char values.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

X11Applications::X11Applications(std::shared_ptr<WindowSystem> windows, XdgLocations locations,
                                 X11ApplicationsTimings timings)
    : windows_(std::move(windows)), locations_(std::move(locations)), timings_(timings) {}

// A scan's map is never changed once stored, only replaced. The age test applies only once a scan
// exists, and `fresh` skips it.
X11Applications::Entries X11Applications::entries(bool fresh) {
    {
        std::lock_guard lock(mutex_);
        if (!fresh && entries_ && std::chrono::steady_clock::now() - scannedAt_ < timings_.rescanAfter) return entries_;
    }
    // Read outside the lock; a concurrent scan of the same folders gives the same answer.
    auto scanned = std::make_shared<const std::map<std::string, DesktopEntry>>(scanDesktopEntries(locations_));
    std::lock_guard lock(mutex_);
    entries_ = scanned;
    // Age counts from the end of the scan, so a slow scan does not use up its own lifetime.
    scannedAt_ = std::chrono::steady_clock::now();
    return scanned;
}

// Scans anew, so a program installed a moment ago is listed; this also renews the cache for the
// other methods.
std::vector<InstalledApplication> X11Applications::installed() {
    std::vector<InstalledApplication> apps;
    for (const auto& [id, entry] : *entries(true))
        if (entry.shown) apps.push_back({id, entry.name});
    sortByName(apps, [](const InstalledApplication& a) { return a.name; });
    return apps;
}

std::optional<std::string> X11Applications::identify(const WindowDescription& window) {
    if (!window.applicationId.empty()) return window.applicationId;
    if (!window.className.empty()) {
        // If several entries claim the same class, the lowest id wins, as the map is sorted by id.
        for (const auto& [id, entry] : *entries())
            if (entry.startupWMClass == window.className) return id;
    }
    // With no matching entry, class "Demo" and instance "Main-Win" give "main-win"; the class is
    // used only when the instance is empty.
    if (!window.classInstance.empty()) return lower(window.classInstance);
    if (!window.className.empty()) return lower(window.className);
    return std::nullopt;
}

std::string X11Applications::name(const std::string& id, const WindowDescription& window) {
    auto all = entries();
    if (auto it = all->find(id); it != all->end() && !it->second.name.empty()) return it->second.name;
    return window.className;
}

std::vector<RunningApplication> X11Applications::running(const std::string& id) {
    std::vector<RunningApplication> result;
    for (const auto& w : windows_->windows()) {
        // A window with pid 0 has no process to report, and one that cannot be identified never
        // equals the id.
        if (w.pid == 0 || identify(w) != id) continue;
        // A process with several windows is listed once, named after its first matching window.
        if (std::any_of(result.begin(), result.end(), [&](const auto& r) { return r.pid == w.pid; })) continue;
        result.push_back({id, w.pid, name(id, w)});
    }
    return result;
}

std::optional<std::int32_t> X11Applications::open(const std::string& id) {
    auto all = entries();
    auto it = all->find(id);
    // Entries that are not shown in the list of installed programs cannot be opened either.
    if (it == all->end() || !it->second.shown || it->second.exec.empty()) return std::nullopt;
    return spawnDetached(it->second.exec);
}

std::optional<Bytes> X11Applications::iconPNG(const std::string& id, int size) {
    auto all = entries();
    auto it = all->find(id);  // only what the scan found: the id never becomes a path
    if (it == all->end()) return std::nullopt;
    auto file = findIcon(locations_, it->second.icon);
    if (!file) return std::nullopt;
    return renderIcon(*file, size);
}

}  // namespace orvo::platform
