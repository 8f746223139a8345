/*
 * Builds a live stage controller over one shared X connection and runs it on an executor that the
 * object owns. The constructor makes the parts in the order their members are declared, since
 * later ones take the connection, the display list or the window system from earlier ones. It then
 * starts the executor and hands the parts to the controller. The destructor takes the controller
 * down before the executor.
 */
#include "support/x11_stage.h"

#include <stdexcept>

#include "platform/linux/linux_desktop.h"
#include "support/engine_rig.h"

namespace orvo::test {
namespace {

std::shared_ptr<platform::X11Connection> openDisplay(const XvfbServer& xvfb) {
    auto x11 = platform::X11Connection::open(xvfb.display());
    if (!x11) throw std::runtime_error("cannot open the X display " + xvfb.display());
    return x11;
}

}  // namespace

X11Stage::X11Stage(const XvfbServer& xvfb, X11StageOptions options)
    : timings(options.timings),
      x11(openDisplay(xvfb)),
      list(std::make_shared<platform::X11DisplayList>(x11)),
      monitors(std::make_shared<platform::X11VirtualMonitors>(x11, std::vector<std::string>{"ORW-0001", "ORW-0002"})),
      system(std::make_shared<platform::X11WindowSystem>(x11)),
      access(std::make_shared<WindowAccess>(system, std::make_shared<platform::LinuxDesktopAccess>(x11), list)),
      pointer(options.pointer ? std::make_shared<platform::XTestInputSink>(x11, list) : nullptr) {
    std::shared_ptr<platform::X11Applications> applications;
    if (options.applications)
        applications = std::make_shared<platform::X11Applications>(system, std::move(*options.applications));
    main.start();
    stage = LiveStageController::make(StageControllerParts{main.executor(), monitors, list, access, pointer,
                                                           std::make_shared<MonotonicClock>(), applications, {}},
                                      timings);
}

X11Stage::~X11Stage() {
    // Removal is a coroutine on the main executor, so it has to finish before that executor is
    // stopped and joined.
    run(stage->remove());
    stage.reset();
    main.stop();
    main.join();
}

std::optional<AXWindow> X11Stage::firstWindow(pid_t pid) {
    std::optional<AXWindow> found;
    eventually([&] {
        auto all = access->windows(pid);
        // Only the front window counts: a second one on screen is not returned while the first is
        // off it.
        if (!all.empty() && all.front().isOnScreen()) found = all.front();
        return found.has_value();
    });
    return found;
}

}  // namespace orvo::test
