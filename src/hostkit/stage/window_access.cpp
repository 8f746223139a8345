#include "hostkit/stage/window_access.h"

#include <algorithm>
#include <cmath>

namespace orvo {

std::optional<platform::WindowDescription> AXWindow::read() const {
    if (!access_->allowed()) return std::nullopt;
    auto d = access_->system().describe(number_);
    // The owner is compared as well as the number, so a number now held by another process's
    // window reads as gone.
    if (!d || d->pid != pid_) return std::nullopt;
    return d;
}

std::optional<Rect> AXWindow::frame() const {
    auto d = read();
    if (!d) return std::nullopt;
    return access_->toGlobal(d->frame);
}

void AXWindow::setFrame(const Rect& frame) const {
    // An empty frame is dropped here, so the window keeps its present place and size.
    if (!access_->allowed() || frame.isEmpty()) return;
    access_->system().moveResize(number_, access_->toDesktop(frame));
}

void AXWindow::raise() const {
    // Like the other commands, this does not go through read(), so the owner is not compared
    // again.
    if (access_->allowed()) access_->system().activate(number_);
}

std::optional<std::string> AXWindow::title() const {
    auto d = read();
    if (!d) return std::nullopt;
    return d->title;
}

bool AXWindow::isOnScreen() const {
    auto d = read();
    return d && d->viewable;
}

bool AXWindow::isMinimized() const {
    auto d = read();
    return d && d->hidden;
}

void AXWindow::minimize() const {
    if (access_->allowed()) access_->system().minimize(number_);
}

bool AXWindow::isFullScreen() const {
    auto d = read();
    return d && d->fullscreen;
}

void AXWindow::exitFullScreen() const {
    if (access_->allowed()) access_->system().clearFullscreen(number_);
}

bool AXWindow::isMaximized() const {
    auto d = read();
    return d && d->maximized;
}

void AXWindow::unmaximize() const {
    if (access_->allowed()) access_->system().clearMaximized(number_);
}

void AXWindow::maximize() const {
    if (access_->allowed()) access_->system().maximize(number_);
}

void AXWindow::makeFullScreen() const {
    if (access_->allowed()) access_->system().makeFullscreen(number_);
}

bool AXWindow::isSticky() const {
    auto d = read();
    return d && d->sticky;
}

std::optional<Size> AXWindow::resizeIncrement() const {
    auto d = read();
    if (!d) return std::nullopt;
    return Size{double(d->widthIncrement), double(d->heightIncrement)};
}

WindowAccess::WindowAccess(std::shared_ptr<platform::WindowSystem> windows,
                           std::shared_ptr<platform::DesktopAccess> access,
                           std::shared_ptr<platform::DisplayList> displays)
    : windows_(std::move(windows)), access_(std::move(access)), displays_(std::move(displays)) {}

bool WindowAccess::allowed() const { return access_->canControlDesktop(); }

bool WindowAccess::isStandard(const platform::WindowDescription& d) {
    return d.type == platform::WindowType::normal && !d.transient;
}

// Each handle shares ownership of this object, so it must itself be held in a std::shared_ptr;
// otherwise shared_from_this() throws.
std::vector<AXWindow> WindowAccess::windows(std::int32_t pid) {
    std::vector<AXWindow> result;
    if (!allowed()) return result;
    // The window system's order is kept, and mainWindow() relies on it when it takes the first
    // entry.
    for (const auto& d : windows_->windows())
        if (d.pid == pid && isStandard(d)) result.emplace_back(shared_from_this(), d.id, pid);
    return result;
}

std::optional<AXWindow> WindowAccess::window(std::uint32_t number, std::int32_t pid) {
    if (!allowed()) return std::nullopt;
    auto d = windows_->describe(number);
    if (!d || d->pid != pid || !isStandard(*d)) return std::nullopt;
    return AXWindow(shared_from_this(), number, pid);
}

bool WindowAccess::showFromWindowMenu(const std::string&, std::int32_t) { return false; }

std::optional<AXWindow> WindowAccess::mainWindow(std::int32_t pid) {
    if (!allowed()) return std::nullopt;
    // The active window may belong to another application or be a transient one; window() then
    // finds nothing and the search falls through to the list.
    if (auto active = windows_->activeWindow())
        if (auto w = window(*active, pid)) return w;
    auto all = windows(pid);
    if (all.empty()) return std::nullopt;
    return all.front();
}

std::optional<std::int32_t> WindowAccess::frontmostPid() {
    if (!allowed()) return std::nullopt;
    auto active = windows_->activeWindow();
    if (!active) return std::nullopt;
    auto d = windows_->describe(*active);
    // A pid of 0 counts as an unknown owner.
    if (!d || d->pid == 0) return std::nullopt;
    return d->pid;
}

namespace {

platform::Monitor mainMonitor(platform::DisplayList& displays) {
    for (auto& m : displays.monitors())
        if (m.primary) return m;
    return {};
}

}  // namespace

// With the main monitor at desktop x 1920, a window at desktop x 2000 gets global x 80, and one at
// 1900 gets -20. Only the position shifts; the size stays.
Rect WindowAccess::toGlobal(const platform::PixelRect& r) const {
    const auto main = mainMonitor(*displays_);
    return Rect::make(r.x - main.x, r.y - main.y, r.width, r.height);
}

platform::PixelRect WindowAccess::toDesktop(const Rect& r) const {
    const auto main = mainMonitor(*displays_);
    // The clamp keeps the value inside the 32-bit range before the cast. Halves round away from
    // zero, so 10.5 becomes 11 and -10.5 becomes -11.
    auto whole = [](double v) { return static_cast<std::int32_t>(std::lround(std::clamp(v, -1e9, 1e9))); };
    return {whole(r.minX() + main.x), whole(r.minY() + main.y), whole(r.width()), whole(r.height())};
}

}  // namespace orvo
