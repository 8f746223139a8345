#pragma once
// Desktop access on X11, which has no privacy grants: the screen can be recorded when
// the X display is reachable and its root window can be read; the desktop can be
// controlled when XTest is present and an EWMH window manager runs (without one,
// windows cannot be placed). Links go to the desktop's opener when one is installed.
// Display sleep: logind's idle inhibitor, and the X screen saver's reset for activity.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "platform/desktop_access.h"
#include "platform/display_sleep.h"
#include "platform/linux/logind.h"
#include "platform/linux/x11_connection.h"

namespace orvo::platform {

class LinuxDesktopAccess : public DesktopAccess {
public:
    // A null connection can do nothing. The opener is looked up in PATH unless it holds a '/'.
    explicit LinuxDesktopAccess(std::shared_ptr<X11Connection> connection, std::string opener = "xdg-open");

    bool canRecordScreen() override;
    bool canControlDesktop() override;
    void requestAccess() override {}  // there is nothing to ask for
    void openAddress(const std::string& address) override;

private:
    std::shared_ptr<X11Connection> connection_;
    std::string opener_;
};

class LinuxDisplaySleep : public DisplaySleep {
public:
    // Either may be null.
    LinuxDisplaySleep(std::shared_ptr<Logind> logind, std::shared_ptr<X11Connection> connection);

    std::unique_ptr<IdleInhibition> inhibitIdle(const std::string& reason) override;
    void declareActivity() override;

private:
    std::shared_ptr<Logind> logind_;
    std::shared_ptr<X11Connection> connection_;
};

// Starts the program (looked up in PATH unless it holds a '/') with these arguments and
// standard input from /dev/null, never through a shell; reaps it in the background.
// Its pid, or nothing when it cannot be started.
std::optional<pid_t> spawnDetached(const std::vector<std::string>& argv);

// Whether an EWMH window manager announces itself on the root window.
bool windowManagerRuns(X11Connection& connection);

}  // namespace orvo::platform
