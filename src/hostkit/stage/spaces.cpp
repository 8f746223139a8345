/*
 * Answers which desktop is showing and which one holds a window by asking the window manager anew
 * on each call; without access the answers are an empty map and nothing.
 */
#include "hostkit/stage/spaces.h"

namespace orvo {

std::map<std::uint64_t, bool> Spaces::showing() const {
    std::map<std::uint64_t, bool> result;
    if (!access_->allowed()) return result;
    auto& system = access_->system();
    const auto current = system.currentDesktop();
    const std::uint32_t count = system.desktopCount();
    for (std::uint32_t i = 0; i < count; ++i) result[i] = current == i;
    return result;
}

std::optional<std::uint64_t> Spaces::of(std::uint32_t window) const {
    if (!access_->allowed()) return std::nullopt;
    auto d = access_->system().describe(window);
    if (!d || !d->desktop) return std::nullopt;
    return *d->desktop;
}

}  // namespace orvo
