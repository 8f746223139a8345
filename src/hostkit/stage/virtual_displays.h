#pragma once
// The online display list as the stage sees it, and which of its monitors are the
// program's own. Main executor.
#include <cstddef>
#include <optional>
#include <vector>

#include "platform/virtual_monitors.h"

namespace orvo {

struct VirtualDisplays {
    static constexpr std::size_t maximumListed = 32;

    // The online monitors in the platform's order, at most maximumListed; nothing when
    // the list cannot be read.
    static std::optional<std::vector<platform::Monitor>> online(platform::VirtualMonitors& monitors);
    // Made by this program: the stage or the stand-in.
    static bool isOurs(const platform::Monitor& monitor);
    static bool isStage(const platform::Monitor& monitor);
};

}  // namespace orvo
