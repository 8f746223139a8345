#pragma once
// The program's platform: X11 (one shared connection), logind on the system bus and
// sysfs. Whatever is missing reports its empty answer and the engine goes on.
#include <filesystem>
#include <memory>
#include <string>

#include "platform/linux/logind.h"
#include "platform/linux/x11_connection.h"
#include "platform/platform.h"

namespace orvo::platform {

struct LinuxPlatformOptions {
    std::string display;    // empty: $DISPLAY
    std::string systemBus;  // empty: the system bus
    std::filesystem::path backlightRoot = "/sys/class/backlight";
};

struct LinuxPlatform {
    std::shared_ptr<X11Connection> x11;  // null without an X display; capture, input and windows share it
    std::shared_ptr<Logind> logind;
    Platform services;
};

LinuxPlatform makeLinuxPlatform(const LinuxPlatformOptions& options = {});

}  // namespace orvo::platform
