#include "platform/linux/x11_applications.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>

#include "platform/linux/linux_desktop.h"
#include "platform/text_encoding.h"

namespace orvo::platform {

namespace {

std::string lower(std::string text) {
    // The cast to unsigned char is needed because tolower is undefined for negative char values.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool sameFolded(const std::string& a, const std::string& b) { return !a.empty() && lower(a) == lower(b); }

std::string baseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The process's argument vector; empty when it cannot be read.
std::vector<std::string> commandLine(std::int32_t pid) {
    std::vector<std::string> args;
    if (pid <= 0) return args;
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string arg;
    while (std::getline(in, arg, '\0') && args.size() < 64) args.push_back(arg);
    return args;
}

// The entry's arguments begin the process's: the program by its name, the rest as they are
// (so that "python3 /usr/share/tool.py" names that tool, not every Python program).
bool startedFrom(const DesktopEntry& entry, const std::vector<std::string>& args) {
    if (entry.exec.empty() || args.size() < entry.exec.size()) return false;
    if (baseName(entry.exec[0]) != baseName(args[0])) return false;
    return std::equal(entry.exec.begin() + 1, entry.exec.end(), args.begin() + 1);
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

// A desktop entry by every key desktops match windows with, in this order: the GTK
// application id, StartupWMClass against the class hint, the entry's id against the class
// hint, the entry's command against the process's; without one, the window's own names.
// The host's own windows belong to no application.
std::optional<std::string> X11Applications::identify(const WindowDescription& window) {
    if (window.pid != 0 && window.pid == static_cast<std::int32_t>(::getpid())) return std::nullopt;
    const auto all = entries();
    if (!window.applicationId.empty() && all->contains(window.applicationId)) return window.applicationId;
    const auto find = [&](const auto& matches) -> std::optional<std::string> {
        // A shown entry before a hidden one of the same application.
        std::optional<std::string> hidden;
        for (const auto& [id, entry] : *all) {
            if (!matches(id, entry)) continue;
            if (entry.shown) return id;
            if (!hidden) hidden = id;
        }
        return hidden;
    };
    if (auto id = find([&](const std::string&, const DesktopEntry& e) {
            return !e.startupWMClass.empty() &&
                   (e.startupWMClass == window.className || e.startupWMClass == window.classInstance);
        }))
        return id;
    if (auto id = find([&](const std::string& id, const DesktopEntry&) {
            return sameFolded(window.classInstance, id) || sameFolded(window.className, id);
        }))
        return id;
    if (const std::vector<std::string> args = commandLine(window.pid); !args.empty())
        if (auto id = find([&](const std::string&, const DesktopEntry& e) { return startedFrom(e, args); })) return id;
    if (!window.applicationId.empty()) return window.applicationId;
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
