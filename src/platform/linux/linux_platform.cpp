/*
 * Opens the X connection and logind once, then builds the services around those two shared
 * objects, which is why both must come first.
 */
#include "platform/linux/linux_platform.h"

#include "platform/linux/linux_desktop.h"
#include "platform/linux/sysfs_backlight.h"
#include "platform/linux/x11_clipboard.h"
#include "platform/linux/x11_display_list.h"

namespace orvo::platform {

LinuxPlatform makeLinuxPlatform(const LinuxPlatformOptions& options) {
    LinuxPlatform p;
    p.x11 = X11Connection::open(options.display);
    p.logind = Logind::connect(options.systemBus);
    p.services.displays = std::make_shared<X11DisplayList>(p.x11);
    p.services.clipboard = std::make_shared<X11Clipboard>(p.x11);
    // The logind object is itself the session lock, and the same one is handed to the backlight
    // and display sleep.
    p.services.sessionLock = p.logind;
    p.services.backlight = std::make_shared<SysfsBacklight>(options.backlightRoot, p.logind);
    p.services.displaySleep = std::make_shared<LinuxDisplaySleep>(p.logind, p.x11);
    p.services.access = std::make_shared<LinuxDesktopAccess>(p.x11);
    return p;
}

}  // namespace orvo::platform
