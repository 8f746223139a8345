#pragma once
// Spaces are the window manager's desktops, numbered from 0.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "hostkit/stage/window_access.h"

namespace orvo {

class Spaces {
public:
    explicit Spaces(std::shared_ptr<WindowAccess> access) : access_(std::move(access)) {}

    // Every desktop and whether it is the one showing; empty without a window manager.
    std::map<std::uint64_t, bool> showing() const;
    // The desktop that holds the window; nothing for a window on every desktop or unknown.
    std::optional<std::uint64_t> of(std::uint32_t window) const;

private:
    std::shared_ptr<WindowAccess> access_;
};

}  // namespace orvo
