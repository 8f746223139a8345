#pragma once
// The stage's plain dark desktop: a backdrop of the stage colour beneath every window
// on the stage, and the picture "stage-background.png" (one pixel of that colour) in
// the data folder. Main executor; every failure is silent.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/virtual_monitors.h"

namespace orvo {

struct StageWallpaper {
    // sRGB 0.11, 0.12, 0.13.
    static constexpr platform::BackdropColor color{28, 31, 33};

    // Gives the display the stage backdrop; nothing when it is not online.
    static void apply(platform::VirtualMonitors& monitors, std::uint32_t display);
    // The picture's path, made when it is missing (an existing file is used as it is);
    // nothing when it cannot be made.
    static std::optional<std::filesystem::path> imagePath();
};

}  // namespace orvo
