#include "hostkit/system/built_in_brightness.h"

#include <algorithm>
#include <cmath>

namespace orvo {

std::optional<float> BuiltInBrightness::current() const {
    if (!backlight_->exists()) return std::nullopt;
    return backlight_->level();
}

void BuiltInBrightness::set(float brightness) const {
    // Not a number has no place on the scale; it is dropped rather than clamped.
    if (!backlight_->exists() || std::isnan(brightness)) return;
    backlight_->setLevel(std::clamp(brightness, 0.0f, 1.0f));
}

}  // namespace orvo
