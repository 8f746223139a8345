#pragma once
// The parts the program builds its engine from on this machine: the Linux platform, the
// Avahi advertiser, X11 capture, input and windows, the sound parts when a sound server
// answers, and for what this build cannot do (the stage) the parts that say so.
#include "hostkit/server/host_server.h"
#include "platform/applications.h"
#include "platform/linux/display_session.h"
#include "platform/linux/linux_platform.h"
#include "platform/window_system.h"
#include "runtime/executor.h"

namespace orvo {

struct HostComponents {
    platform::LinuxPlatform platform;
    HostServerParts serverParts;
    std::shared_ptr<platform::WindowSystem> windows;
    std::shared_ptr<platform::Applications> applications;
    platform::DisplaySession session = platform::DisplaySession::x11;

    // Logs what the session leaves the host to show ("This is a Wayland session: ...").
    static HostComponents make(const Executor& main, const IoExecutors& io, const Executor& compute);
};

}  // namespace orvo
