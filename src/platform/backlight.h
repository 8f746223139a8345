#pragma once
// The built-in panel's backlight.
#include <optional>

namespace orvo::platform {

class Backlight {
public:
    virtual ~Backlight() = default;
    // Whether a backlight interface exists at all.
    virtual bool exists() = 0;
    // 0.0 to 1.0; nothing when it cannot be read.
    virtual std::optional<float> level() = 0;
    // Takes 0.0 to 1.0 (already clamped by the caller); failures are silent.
    virtual void setLevel(float level) = 0;
};

}  // namespace orvo::platform
