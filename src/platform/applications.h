#pragma once
// Applications as the desktop knows them: installed ones from their desktop entries, the
// running ones by their windows, opening one by its identifier, and icons. The
// identifier is the desktop-file id without ".desktop" ("org.gnome.Calculator",
// "debian-xterm"); it is only ever looked up, never turned into a path or a command.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "platform/window_system.h"

namespace orvo::platform {

struct InstalledApplication {
    std::string id;
    std::string name;  // localized
    friend bool operator==(const InstalledApplication&, const InstalledApplication&) = default;
};

struct RunningApplication {
    std::string id;
    std::int32_t pid = 0;
    std::string name;  // localized; empty when it has none
    friend bool operator==(const RunningApplication&, const RunningApplication&) = default;
};

class Applications {
public:
    virtual ~Applications() = default;

    // Shown to users, one per identifier, sorted by name (numbers in numeric order). Any thread.
    virtual std::vector<InstalledApplication> installed() = 0;
    // The application a window belongs to; nothing when it cannot be named. Any thread.
    virtual std::optional<std::string> identify(const WindowDescription& window) = 0;
    // Localized name of an installed application, else the window's class name.
    virtual std::string name(const std::string& id, const WindowDescription& window) = 0;
    // The processes of that application that have windows, front-most first.
    virtual std::vector<RunningApplication> running(const std::string& id) = 0;
    // Starts it from its desktop entry; its pid, or nothing when it cannot be started.
    virtual std::optional<std::int32_t> open(const std::string& id) = 0;
    // Its icon fitted into size x size on transparent, as PNG; nothing without one. Any thread.
    virtual std::optional<Bytes> iconPNG(const std::string& id, int size) = 0;
};

}  // namespace orvo::platform
