/*
 * Starts one of three window managers on a test display with settings written to a private folder,
 * and returns only once it really handles windows. The constructor writes the settings, spawns the
 * process, and then passes three gates in order: the manager has announced itself, a probe window
 * has a frame, and that window follows a move. The helpers answer these questions by running X
 * command line tools and reading their output. One deadline covers all three gates, and missing it
 * throws. Stopping ends the manager before the bus it may depend on.
 */
#include "support/window_manager_fixture.h"

#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/paths.h"
#include "support/test_windows.h"

namespace orvo::test {

namespace {

std::string openboxRc(int desktops) {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
  <placement><policy>Smart</policy><center>yes</center><monitor>Primary</monitor></placement>
  <theme><name>Clearlooks</name><animateIconify>no</animateIconify></theme>
  <desktops><number>)" +
           std::to_string(desktops) + R"(</number><firstdesk>1</firstdesk><popupTime>0</popupTime></desktops>
  <applications/>
</openbox_config>
)";
}

// xfwm4 without its settings daemon reads these defaults (from the data folders); the
// rest stay its own.
std::string xfwm4Defaults(int desktops) {
    return "workspace_count=" + std::to_string(desktops) +
           "\nuse_compositing=true\nfocus_new=true\nprevent_focus_stealing=false\nplacement_ratio=100\n"
           "snap_to_border=false\nsnap_to_windows=false\nwrap_windows=false\ntile_on_move=false\n"
           "theme=Default\nbutton_layout=O|HMC\nclick_to_focus=true\n";
}

std::string icewmPreferences(int desktops) {
    std::string names;
    // The quoted names are the only place the number of desktops enters: 3 gives "1", "2", "3",
    // with a comma before each name but the first.
    for (int i = 1; i <= desktops; ++i) names += (i > 1 ? ", " : "") + std::string("\"") + std::to_string(i) + "\"";
    return "WorkspaceNames=" + names + "\nShowTaskBar=0\nXRRDisable=1\nFocusRequestFlashTime=0\n";
}

bool managerAnnounced(const XvfbServer& xvfb) {
    SpawnOptions options;
    options.discardErrors = true;
    auto result = xvfb.run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, options);
    // xprop can succeed and still print that the property is not found, so the exit code alone
    // proves nothing; the text appears only when the property holds a window.
    return result.exitCode == 0 && result.output.find("window id #") != std::string::npos;
}

bool managed(const XvfbServer& xvfb, std::uint32_t window) {
    SpawnOptions options;
    options.discardErrors = true;
    auto result = xvfb.run({"xprop", "-id", std::to_string(window), "_NET_FRAME_EXTENTS"}, options);
    // xprop writes an equals sign only before a value, so a window without frame extents gives
    // false.
    return result.exitCode == 0 && result.output.find(" = ") != std::string::npos;
}

// Asks for the window's frame at x, 40 and tells whether it got there.
bool movedTo(const XvfbServer& xvfb, std::uint32_t window, int x) {
    SpawnOptions options;
    options.discardErrors = true;
    const std::string id = std::to_string(window);
    // xdotool only sends the request and does not wait for the manager to act on it, which is why
    // the position is polled below.
    if (xvfb.run({"xdotool", "windowmove", id, std::to_string(x), "40"}, options).exitCode != 0) return false;
    for (int read = 0; read < 10; ++read) {
        auto info = xvfb.run({"xwininfo", "-id", id}, options);
        const auto at = info.output.find("Absolute upper-left X:");
        // The label is 22 characters long, so the number starts right after it. xwininfo reports
        // the client area, which sits inside the frame, hence up to 16 pixels of border are
        // allowed: x = 40 accepts 40 to 56 and x = 60 accepts 60 to 76. The two ranges do not
        // overlap, so a position left from the previous request cannot pass for the new one.
        if (at != std::string::npos && std::stoi(info.output.substr(at + 22)) >= x &&
            std::stoi(info.output.substr(at + 22)) <= x + 16)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace

std::string nameOf(WindowManagerKind kind) {
    switch (kind) {
        case WindowManagerKind::openbox: return "openbox";
        case WindowManagerKind::xfwm4: return "xfwm4";
        case WindowManagerKind::icewm: return "icewm";
    }
    return "?";
}

WindowManager::WindowManager(const XvfbServer& xvfb, WindowManagerKind kind, int desktops)
    : xvfb_(xvfb), kind_(kind), dir_(freshTempDir(nameOf(kind))) {
    const auto& dir = dir_;
    SpawnOptions options = xvfb.clientOptions();
    options.discardErrors = true;
    // A private configuration home: the user's own autostart, menus and settings stay out.
    options.environment["XDG_CONFIG_HOME"] = dir.string();
    options.environment["XDG_CONFIG_DIRS"] = dir.string();
    options.environment["SESSION_MANAGER"] = std::nullopt;
    std::vector<std::string> argv;
    switch (kind) {
        case WindowManagerKind::openbox: {
            const auto rc = dir / "rc.xml";
            // The temporary stream closes at the end of this statement, so the file is complete
            // before the manager starts and reads it.
            std::ofstream(rc) << openboxRc(desktops);
            argv = {"openbox", "--config-file", rc.string(), "--sm-disable"};
            break;
        }
        case WindowManagerKind::xfwm4: {
            // An ofstream does not create missing folders.
            std::filesystem::create_directories(dir / "xfwm4");
            std::ofstream(dir / "xfwm4" / "defaults") << xfwm4Defaults(desktops);
            // The private folder comes first so that its defaults are found before the system's;
            // the system folders stay for the theme.
            options.environment["XDG_DATA_DIRS"] = dir.string() + ":/usr/local/share:/usr/share";
            // It ends without its settings daemon, which a private bus starts for it.
            bus_ = std::make_unique<SessionBus>(xvfb.display());
            options.environment["DBUS_SESSION_BUS_ADDRESS"] = bus_->address();
            argv = {"xfwm4", "--compositor=on"};
            break;
        }
        case WindowManagerKind::icewm: {
            std::ofstream(dir / "preferences") << icewmPreferences(desktops);
            options.environment["ICEWM_PRIVCFG"] = dir.string();
            argv = {"icewm", "--config=" + (dir / "preferences").string()};
            break;
        }
    }
    process_ = std::make_unique<SpawnedProcess>(std::move(argv), std::move(options));
    // Set once and shared by the three loops below, so a slow first step leaves less time for the
    // others.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!managerAnnounced(xvfb)) {
        // A manager that died is reported at once instead of after the whole limit.
        if (!process_->running()) throw std::runtime_error(nameOf(kind) + " ended at start");
        if (std::chrono::steady_clock::now() > limit) throw std::runtime_error(nameOf(kind) + " did not announce itself");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // It names itself before it takes over the screen, and a window mapped in between
    // stays unmanaged: wait until a probe window gets a frame (a new probe each try).
    TestWindows probe(xvfb);
    // Placed on the first desktop, it is reported at once rather than when mapped.
    std::uint32_t id = probe.open("probe", "desktop 0");
    for (int tries = 0; !managed(xvfb, id); ++tries) {
        if (std::chrono::steady_clock::now() > limit) throw std::runtime_error(nameOf(kind) + " does not manage windows");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The same probe is asked a hundred times, at least two seconds of sleeping, before a new
        // one replaces it (at tries 99, 199 and so on). The replacement has another id, so id must
        // follow it.
        if (tries % 100 == 99) id = probe.replace("probe");
    }
    // xfwm4 frames windows a while before it follows requests to move them.
    for (int x = 40; !movedTo(xvfb, id, x); x = x == 40 ? 60 : 40) {
        if (std::chrono::steady_clock::now() > limit) throw std::runtime_error(nameOf(kind) + " does not move windows");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The tests begin without the probe among the managed windows.
    probe.close("probe");
}

WindowManager::~WindowManager() {
    stop();
    // With an error code, a folder that cannot be removed does not throw out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

// May be called again, as the destructor does after a test's own call: both pointers are empty by
// then. pid() must not be called afterwards, since it reads through process_.
void WindowManager::stop() {
    if (process_) process_->stop();
    process_.reset();
    bus_.reset();
}

}  // namespace orvo::test
