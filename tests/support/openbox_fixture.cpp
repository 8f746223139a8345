#include "support/openbox_fixture.h"

#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/paths.h"
#include "support/test_windows.h"

namespace orvo::test {

namespace {

std::string rcFile(int desktops) {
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

// The exit code alone is not enough: the output must also show a window id as the property's
// value.
bool managerAnnounced(const XvfbServer& xvfb) {
    SpawnOptions options;
    options.discardErrors = true;
    auto result = xvfb.run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, options);
    return result.exitCode == 0 && result.output.find("window id #") != std::string::npos;
}

// xprop prints " = " only in front of a value, so a window without frame extents fails here even
// when xprop itself succeeds.
bool managed(const XvfbServer& xvfb, std::uint32_t window) {
    SpawnOptions options;
    options.discardErrors = true;
    auto result = xvfb.run({"xprop", "-id", std::to_string(window), "_NET_FRAME_EXTENTS"}, options);
    return result.exitCode == 0 && result.output.find(" = ") != std::string::npos;
}

}  // namespace

OpenboxWindowManager::OpenboxWindowManager(const XvfbServer& xvfb, int desktops)
    : xvfb_(xvfb), dir_("openbox") {
    const auto& dir = dir_;
    const auto rc = dir / "rc.xml";
    std::ofstream(rc) << rcFile(desktops);
    SpawnOptions options = xvfb.clientOptions();
    options.discardErrors = true;
    // A private configuration home: the user's own autostart and menus stay out.
    options.environment["XDG_CONFIG_HOME"] = dir.string();
    options.environment["XDG_CONFIG_DIRS"] = dir.string();
    process_ = std::make_unique<SpawnedProcess>(
        std::vector<std::string>{"openbox", "--config-file", rc.string(), "--sm-disable"}, std::move(options));
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!managerAnnounced(xvfb)) {
        if (!process_->running()) throw std::runtime_error("openbox ended at start");
        if (std::chrono::steady_clock::now() > limit) throw std::runtime_error("openbox did not announce itself");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // It names itself before it takes over the screen, and a window mapped in between
    // stays unmanaged: wait until a probe window gets a frame (a new probe each try).
    TestWindows probe(xvfb);
    // Placed on the first desktop, it is reported at once rather than when mapped.
    std::uint32_t id = probe.open("probe", "desktop 0");
    for (int tries = 0; !managed(xvfb, id); ++tries) {
        if (std::chrono::steady_clock::now() > limit) throw std::runtime_error("openbox does not manage windows");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (tries % 100 == 99) id = probe.replace("probe");
    }
    probe.close("probe");
}

OpenboxWindowManager::~OpenboxWindowManager() {
    stop();
}

void OpenboxWindowManager::stop() {
    // A second call does nothing, so a test may stop openbox itself before the destructor does.
    // pid() must not be used afterwards, as the process object is gone.
    if (!process_) return;
    process_->stop();
    process_.reset();
}

}  // namespace orvo::test
