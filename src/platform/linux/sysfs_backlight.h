#pragma once
// The panel backlight under /sys/class/backlight: the first device of type firmware,
// platform or raw, in that preference. Its level is brightness / max_brightness; a
// new level goes through logind's Session.SetBrightness when logind takes it (no
// write access to sysfs needed), else straight into the brightness file.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/backlight.h"
#include "platform/linux/logind.h"

namespace orvo::platform {

class SysfsBacklight : public Backlight {
public:
    // logind may be null.
    explicit SysfsBacklight(std::filesystem::path root = "/sys/class/backlight",
                            std::shared_ptr<Logind> logind = nullptr);

    // The device is chosen once, at first use, and kept.
    bool exists() override;
    std::optional<float> level() override;
    void setLevel(float level) override;

private:
    std::optional<std::filesystem::path> device();

    std::filesystem::path root_;
    std::shared_ptr<Logind> logind_;
    std::once_flag chosen_;
    std::optional<std::filesystem::path> device_;
};

}  // namespace orvo::platform
