#pragma once
// The parts the program builds its engine from on this machine: the Linux platform, the
// Avahi advertiser, and for what this build cannot do yet (the stage's virtual displays,
// sound) the parts that say so and do nothing.
#include "hostkit/core/executor.h"
#include "hostkit/server/host_server.h"
#include "platform/linux/linux_platform.h"

namespace orvo {

struct HostComponents {
    platform::LinuxPlatform platform;
    HostServerParts serverParts;

    static HostComponents make(const Executor& main, const Executor& pool);
};

}  // namespace orvo
