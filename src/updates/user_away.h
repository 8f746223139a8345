#pragma once
// Whether the user is away from the computer, for installing an update unnoticed: the
// screen is locked, or nobody has touched a keyboard or pointer for ten minutes.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace orvo {

// Time since the last input on the X server `display` (empty: $DISPLAY), from the screen
// saver extension; nothing when there is no server or no extension.
std::optional<std::chrono::milliseconds> x11IdleTime(const std::string& display = {});

struct UserAwayProbe {
    std::function<bool()> screenLocked;
    std::function<std::optional<std::chrono::milliseconds>()> idleTime = [] { return x11IdleTime(); };
    std::chrono::milliseconds limit = std::chrono::minutes(10);

    // An unknown idle time counts as present.
    bool operator()() const;
};

}  // namespace orvo
