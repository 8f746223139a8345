#include "hostkit/stage/virtual_displays.h"

#include "platform/virtual_display_identity.h"

namespace orvo {

std::optional<std::vector<platform::Monitor>> VirtualDisplays::online(platform::VirtualMonitors& monitors) {
    auto list = monitors.monitors();
    // Monitors beyond the limit are dropped from the end.
    if (list && list->size() > maximumListed) list->resize(maximumListed);
    return list;
}

bool VirtualDisplays::isOurs(const platform::Monitor& monitor) {
    return monitor.vendor == VirtualDisplayIdentity::vendorNumber;
}

bool VirtualDisplays::isStage(const platform::Monitor& monitor) {
    return isOurs(monitor) && monitor.product == VirtualDisplayIdentity::stageProduct;
}

}  // namespace orvo
