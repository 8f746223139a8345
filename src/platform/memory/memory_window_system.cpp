/*
 * Holds a window list ordered front to back and answers window and desktop queries with copies
 * taken under the mutex, or with empty results while unmanaged. Most requests pass through
 * change(), which finds the window, records the text and applies an edit in one locked step.
 * activate() does this itself because it also reorders the list and notifies. Subscribers hear of
 * activation, opening and closing after the mutex is released; other edits are silent.
 */
#include "platform/memory/memory_window_system.h"

#include <algorithm>

namespace orvo::platform {

namespace {

// Gives the "10,20 300x200" form used in recorded requests. The class has a member of the same
// name that hides this one, so member functions must call it as platform::describe.
std::string describe(const PixelRect& r) {
    return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
           std::to_string(r.height);
}

}  // namespace

// The pointer leads into windows_, so it holds only under mutex_ and until the list is next
// reordered, grown or shrunk.
WindowDescription* MemoryWindowSystem::find(WindowId window) {
    auto it = std::find_if(windows_.begin(), windows_.end(), [&](const auto& w) { return w.id == window; });
    return it == windows_.end() ? nullptr : &*it;
}

void MemoryWindowSystem::record(std::string request) { requests_.push_back(std::move(request)); }

bool MemoryWindowSystem::managed() {
    std::lock_guard lock(mutex_);
    return managed_;
}

std::vector<WindowId> MemoryWindowSystem::stacking() {
    std::lock_guard lock(mutex_);
    std::vector<WindowId> ids;
    // Front to back, with hidden windows included.
    if (managed_)
        for (auto& w : windows_) ids.push_back(w.id);
    return ids;
}

std::vector<WindowDescription> MemoryWindowSystem::windows() {
    std::lock_guard lock(mutex_);
    return managed_ ? windows_ : std::vector<WindowDescription>{};
}

std::optional<WindowDescription> MemoryWindowSystem::describe(WindowId window) {
    std::lock_guard lock(mutex_);
    auto* w = managed_ ? find(window) : nullptr;
    if (!w) return std::nullopt;
    return *w;
}

std::optional<WindowId> MemoryWindowSystem::activeWindow() {
    std::lock_guard lock(mutex_);
    return managed_ ? active_ : std::nullopt;
}

std::uint32_t MemoryWindowSystem::desktopCount() {
    std::lock_guard lock(mutex_);
    return managed_ ? desktops_ : 0;
}

std::optional<std::uint32_t> MemoryWindowSystem::currentDesktop() {
    std::lock_guard lock(mutex_);
    return managed_ ? current_ : std::nullopt;
}

std::vector<Strut> MemoryWindowSystem::struts() {
    std::lock_guard lock(mutex_);
    return managed_ ? struts_ : std::vector<Strut>{};
}

// A request on one window: recorded and applied when the window exists.
void MemoryWindowSystem::change(WindowId window, const std::string& request,
                                const std::function<void(WindowDescription&)>& apply) {
    // The lock is held while apply runs, so an edit must not call a method that locks mutex_. A
    // request for an unknown window, or one made while unmanaged, leaves no record.
    std::lock_guard lock(mutex_);
    auto* w = managed_ ? find(window) : nullptr;
    if (!w) return;
    record(request);
    apply(*w);
}

void MemoryWindowSystem::moveResize(WindowId window, PixelRect frame) {
    // The record holds the frame asked for, the window the shifted one: with an offset of 5,10 a
    // request for 10,20 300x200 is recorded as such but stored as 15,30 300x200. A maximized
    // window gets the record and keeps its frame. The offsets are read inside the lambda because
    // change() holds the lock there.
    change(window, "moveResize " + std::to_string(window) + " " + platform::describe(frame), [&](auto& w) {
        if (!w.maximized) w.frame = {frame.x + offsetX_, frame.y + offsetY_, frame.width, frame.height};
    });
}

void MemoryWindowSystem::setPlacementOffset(std::int32_t dx, std::int32_t dy) {
    std::lock_guard lock(mutex_);
    offsetX_ = dx;
    offsetY_ = dy;
}

void MemoryWindowSystem::activate(WindowId window) {
    {
        std::lock_guard lock(mutex_);
        auto* w = managed_ ? find(window) : nullptr;
        if (!w) return;
        record("activate " + std::to_string(window));
        w->hidden = false;
        // desktop is an optional, so the first test means "on all desktops", not desktop 0.
        // Activating a window on another desktop does not switch to it, and the window stays
        // unviewable.
        w->viewable = !w->desktop || w->desktop == current_;
        auto it = std::find_if(windows_.begin(), windows_.end(), [&](const auto& x) { return x.id == window; });
        // Moves the window to the front and keeps the order of the rest: activating C in A, B, C
        // gives C, A, B. Afterwards w points at whichever window took that slot, so its fields are
        // set before this.
        std::rotate(windows_.begin(), it, it + 1);
        active_ = window;
    }
    // Outside the block above, so the mutex is free when subscribers are notified.
    subscribers_.notify(WindowChange::activeWindow);
}

// The window keeps its place in the list, and active_ is not changed.
void MemoryWindowSystem::minimize(WindowId window) {
    change(window, "minimize " + std::to_string(window), [](auto& w) {
        w.hidden = true;
        w.viewable = false;
    });
}

void MemoryWindowSystem::clearFullscreen(WindowId window) {
    change(window, "clearFullscreen " + std::to_string(window), [](auto& w) { w.fullscreen = false; });
}

// Clears the flag and leaves the frame alone. It has to come before moveResize() for a maximized
// window to take a new frame.
void MemoryWindowSystem::clearMaximized(WindowId window) {
    change(window, "clearMaximized " + std::to_string(window), [](auto& w) { w.maximized = false; });
}

void MemoryWindowSystem::maximize(WindowId window) {
    change(window, "maximize " + std::to_string(window), [](auto& w) { w.maximized = true; });
}

void MemoryWindowSystem::makeFullscreen(WindowId window) {
    change(window, "makeFullscreen " + std::to_string(window), [](auto& w) { w.fullscreen = true; });
}

void MemoryWindowSystem::moveToDesktop(WindowId window, std::optional<std::uint32_t> desktop) {
    change(window, "moveToDesktop " + std::to_string(window) + " " + (desktop ? std::to_string(*desktop) : "all"),
           [&](auto& w) {
               w.desktop = desktop;
               w.sticky = !desktop;
               // With desktop 0 current, a move to desktop 1 makes the window unviewable; a move
               // to all desktops makes it viewable unless it is hidden.
               w.viewable = !w.hidden && (!desktop || desktop == current_);
           });
}

Subscription MemoryWindowSystem::onChange(asio::any_io_executor executor, std::function<void(WindowChange)> handler) {
    return subscribers_.add(std::move(executor), std::move(handler));
}

// The stored windows and desktops are kept while unmanaged and show again when management returns.
void MemoryWindowSystem::setManaged(bool managed) {
    std::lock_guard lock(mutex_);
    managed_ = managed;
}

void MemoryWindowSystem::open(WindowDescription window) {
    {
        std::lock_guard lock(mutex_);
        // Erasing first keeps ids unique, which find() relies on, and brings a replaced window to
        // the front.
        std::erase_if(windows_, [&](const auto& w) { return w.id == window.id; });
        windows_.insert(windows_.begin(), std::move(window));
    }
    subscribers_.notify(WindowChange::clientList);
}

void MemoryWindowSystem::close(WindowId window) {
    {
        std::lock_guard lock(mutex_);
        std::erase_if(windows_, [&](const auto& w) { return w.id == window; });
        // No other window becomes active in its place, and subscribers hear only of the list
        // change.
        if (active_ == window) active_.reset();
    }
    subscribers_.notify(WindowChange::clientList);
}

// Unlike activate(), this records no request, leaves the order alone and accepts an id that is not
// in the list.
void MemoryWindowSystem::setActive(std::optional<WindowId> window) {
    {
        std::lock_guard lock(mutex_);
        active_ = window;
    }
    subscribers_.notify(WindowChange::activeWindow);
}

// Windows already listed keep their viewable flag; it is worked out again only by activate() and
// moveToDesktop().
void MemoryWindowSystem::setDesktops(std::uint32_t count, std::optional<std::uint32_t> current) {
    std::lock_guard lock(mutex_);
    desktops_ = count;
    current_ = current;
}

void MemoryWindowSystem::setStruts(std::vector<Strut> struts) {
    std::lock_guard lock(mutex_);
    struts_ = std::move(struts);
}

std::vector<std::string> MemoryWindowSystem::requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

}  // namespace orvo::platform
