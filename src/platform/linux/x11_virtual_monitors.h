#pragma once
// Virtual monitors as RandR 1.5 monitors of our own. A monitor needs no output where
// the enabled CRTCs already show its whole rectangle (Xvfb, whose one CRTC spans the
// screen); elsewhere it is bound to a spare disconnected output with a free CRTC,
// driven with a mode made for it. The screen grows when a monitor reaches beyond it
// and the server allows, never beyond what the monitors need, and gets its size back
// when none of ours needs the room; while it is grown its size before is kept in a
// file, so that the next start after a crash gives it back too. Whether the pointer can reach a rectangle is computed from
// the CRTCs, never tried with the user's pointer.
//
// Traps of the servers: a monitor name in use is refused, so a monitor is deleted and
// set again inside a server grab; libxcb 1.15's xcb_randr_set_monitor breaks the
// connection, so that request is sent by hand; monitors outlive the client that made
// them, so the leftovers of an earlier run are removed at construction.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/x11_connection.h"
#include "platform/virtual_monitors.h"

namespace orvo::platform {

class X11VirtualMonitors : public VirtualMonitors {
public:
    // `ownNames`: the names of the monitors this program makes; leftovers of these
    // (monitors, their modes and the CRTCs driving them) are removed now, so the
    // program makes one instance and shares it. A null connection lists nothing and
    // makes nothing. `screenRecord`: the file that holds the screen's size before it grew
    // (none: kept in memory only); one left by an earlier run gives the size back now.
    X11VirtualMonitors(std::shared_ptr<X11Connection> connection, std::vector<std::string> ownNames,
                       std::filesystem::path screenRecord = {});
    ~X11VirtualMonitors() override;

    std::optional<std::vector<Monitor>> monitors() override;
    std::uint32_t place(const std::string& name, const MonitorRect& rect) override;
    void remove(const std::string& name) override;
    // The screen's RandR maximum.
    std::optional<ScreenLimit> screenLimit() override;
    // A window of the desktop type (below every other, on all desktops) on the monitor.
    void showBackdrop(const std::string& name, BackdropColor color) override;
    // Connected outputs driven by a CRTC that are not ours; the key is the EDID's
    // maker, product and serial (bytes 8 to 15), else the output's name.
    std::vector<PhysicalDisplay> physicalDisplays() override;
    std::vector<DisplayMode> modes(std::uint32_t display) override;
    // Each output's CRTC keeps its place, rotation and outputs; inside a server grab.
    std::optional<int> setModes(const std::map<std::uint32_t, DisplayMode>& modes) override;

    // The screen's size in pixels and millimetres.
    struct ScreenSize {
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        std::uint32_t widthMm = 0;
        std::uint32_t heightMm = 0;
    };

private:
    struct Made;
    // Before the screen first grows: keeps its size (and in the file).
    void keepScreenSize();
    // Sets the screen to what the enabled CRTCs and its size before need; the record
    // goes once that size is back or none of our monitors is left. Inside the caller's grab.
    void fitScreen();
    void readScreenRecord();
    void release(Made& made);
    void removeLeftovers(const std::vector<std::string>& names);

    std::shared_ptr<X11Connection> connection_;
    std::vector<std::string> ownNames_;
    std::filesystem::path screenRecord_;
    std::optional<ScreenSize> screenBefore_;
    std::mutex mutex_;
    std::map<std::string, std::unique_ptr<Made>> made_;
};

}  // namespace orvo::platform
