#pragma once
// The brightness of the built-in panel, where it has a backlight interface.
#include <memory>
#include <optional>

#include "platform/backlight.h"

namespace orvo {

class BuiltInBrightness {
public:
    explicit BuiltInBrightness(std::shared_ptr<platform::Backlight> backlight) : backlight_(std::move(backlight)) {}

    // Whether a backlight interface exists at all.
    bool functions() const { return backlight_->exists(); }
    // 0.0 to 1.0; nothing without a backlight or when it cannot be read.
    std::optional<float> current() const;
    // Clamped to 0.0 ... 1.0; nothing happens without a backlight.
    void set(float brightness) const;

private:
    std::shared_ptr<platform::Backlight> backlight_;
};

}  // namespace orvo
