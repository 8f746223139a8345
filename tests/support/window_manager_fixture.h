#pragma once
// A window manager on a test's Xvfb, one of those the stage is tested under, with a
// configuration of its own (four desktops, no animation, no session), stopped by its own pid:
//   openbox  keeps windows on the monitors Xinerama reports;
//   xfwm4    Xfce's, compositing on; it names itself about a second before it manages windows;
//   icewm    no task bar, its monitors from Xinerama (RandR's CRTCs do not show Xvfb's monitors).
#include <filesystem>
#include <memory>
#include <string>

#include "support/session_bus_fixture.h"
#include "support/spawned_process.h"
#include "support/xvfb_fixture.h"

namespace orvo::test {

enum class WindowManagerKind { openbox, xfwm4, icewm };

// "openbox", "xfwm4", "icewm": for test names.
std::string nameOf(WindowManagerKind kind);

class WindowManager {
public:
    // Starts it and waits until it manages windows; throws when it cannot.
    explicit WindowManager(const XvfbServer& xvfb, WindowManagerKind kind = WindowManagerKind::openbox,
                           int desktops = 4);
    ~WindowManager();
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

    WindowManagerKind kind() const { return kind_; }
    pid_t pid() const { return process_->pid(); }
    // Stops it; its windows go with it, so the root window names no manager then.
    void stop();

private:
    const XvfbServer& xvfb_;
    WindowManagerKind kind_;
    std::filesystem::path dir_;  // its configuration, removed with it
    std::unique_ptr<SessionBus> bus_;  // xfwm4's settings daemon lives on a bus
    std::unique_ptr<SpawnedProcess> process_;
};

// A suite with one Xvfb and one openbox shared by its cases.
class OpenboxSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server() = std::make_unique<XvfbServer>();
        server()->setMonitors({{"phys0", 0, 0, 1920, 1080, true}, {"phys1", 1920, 0, 1280, 1024, false}});
        manager() = std::make_unique<WindowManager>(*server());
    }
    static void TearDownTestSuite() {
        manager().reset();
        server().reset();
    }
    static XvfbServer& xvfb() { return *server(); }
    static WindowManager& openbox() { return *manager(); }

private:
    static std::unique_ptr<XvfbServer>& server() {
        static std::unique_ptr<XvfbServer> instance;
        return instance;
    }
    static std::unique_ptr<WindowManager>& manager() {
        static std::unique_ptr<WindowManager> instance;
        return instance;
    }
};

}  // namespace orvo::test
