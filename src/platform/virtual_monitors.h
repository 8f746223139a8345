#pragma once
// Monitors of the program's own on the desktop (the stage and the stand-in), made,
// moved and removed by name, and the modes of the physical displays that making them
// may disturb. Calls come from the main executor.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/display_list.h"

namespace orvo::platform {

// The maker and product of a monitor whose name is in display-identifier form
// ("ABC-12EF": PNP id and hex product code), the form the program names its own
// virtual monitors in.
struct MonitorMake {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
};

// Reads "ABC-12EF"; nothing for any other name.
std::optional<MonitorMake> parseMonitorMake(std::string_view name);

// Desktop pixels, origin at the top left of the screen.
struct MonitorRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    friend bool operator==(const MonitorRect&, const MonitorRect&) = default;
};

// The largest the screen may become, in desktop pixels.
struct ScreenLimit {
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    friend bool operator==(const ScreenLimit&, const ScreenLimit&) = default;
};

struct DisplayMode {
    std::uint32_t id = 0;  // the platform's handle of the mode
    std::uint32_t width = 0;  // points
    std::uint32_t height = 0;
    std::uint32_t pixelWidth = 0;
    std::uint32_t pixelHeight = 0;
    double refreshRate = 0;  // Hz

    friend bool operator==(const DisplayMode&, const DisplayMode&) = default;
};

// A physical display whose current mode could be read.
struct PhysicalDisplay {
    std::uint32_t id = 0;
    // The same screen after unplugging and plugging it back: maker, model and serial
    // where the screen tells them, else the connector's name.
    std::string key;
    DisplayMode mode;

    friend bool operator==(const PhysicalDisplay&, const PhysicalDisplay&) = default;
};

struct BackdropColor {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;

    friend bool operator==(const BackdropColor&, const BackdropColor&) = default;
};

class VirtualMonitorFailure : public Error {
public:
    enum class Case {
        // No way to show a monitor there: no output covers it and none is spare.
        unreachable,
        // Larger than the screen can become.
        tooLarge,
    };

    static VirtualMonitorFailure unreachable(const std::string& detail) {
        return VirtualMonitorFailure(Case::unreachable, "No output can show the monitor: " + detail);
    }
    static VirtualMonitorFailure tooLarge(const std::string& detail) {
        return VirtualMonitorFailure(Case::tooLarge, "The screen cannot hold the monitor: " + detail);
    }

    Case kind() const { return case_; }
    friend bool operator==(const VirtualMonitorFailure& a, const VirtualMonitorFailure& b) {
        return a.case_ == b.case_;
    }

private:
    VirtualMonitorFailure(Case c, std::string message) : Error(std::move(message)), case_(c) {}
    Case case_;
};

class VirtualMonitors {
public:
    virtual ~VirtualMonitors() = default;

    // Every monitor, ours included, as the display list shows them; nothing when the
    // list cannot be read.
    virtual std::optional<std::vector<Monitor>> monitors() = 0;

    // Makes the monitor of this name, or moves and resizes it, so that it covers `rect`;
    // returns its id (the one the display list gives it). Throws VirtualMonitorFailure;
    // a monitor that could not be changed stays as it was.
    virtual std::uint32_t place(const std::string& name, const MonitorRect& rect) = 0;
    // Removes it with everything made for it. Nothing when it does not exist.
    virtual void remove(const std::string& name) = 0;
    // No monitor may reach beyond it; nothing when the platform sets no limit or it
    // cannot be read.
    virtual std::optional<ScreenLimit> screenLimit() = 0;
    // A plain desktop of this colour beneath every window on the monitor, following it
    // while it moves. Failures are ignored.
    virtual void showBackdrop(const std::string& name, BackdropColor color) = 0;

    // The physical displays (none of ours), in the platform's order.
    virtual std::vector<PhysicalDisplay> physicalDisplays() = 0;
    // Every mode the display offers; empty when they cannot be read.
    virtual std::vector<DisplayMode> modes(std::uint32_t display) = 0;
    // Sets these modes in one configuration. Nothing when the configuration could not
    // begin; else its result code (0: every mode was set).
    virtual std::optional<int> setModes(const std::map<std::uint32_t, DisplayMode>& modes) = 0;
};

}  // namespace orvo::platform
