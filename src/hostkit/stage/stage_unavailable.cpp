#include "hostkit/stage/stage_unavailable.h"

#include <algorithm>

#include "common/log/log.h"
#include "platform/virtual_display_identity.h"

namespace orvo {

// Tells the program's own monitors from others by vendor number alone. An empty list gives false.
bool physicalDisplayOnline(platform::DisplayList& displays) {
    const auto monitors = displays.monitors();
    return std::any_of(monitors.begin(), monitors.end(),
                       [](const auto& m) { return m.vendor != VirtualDisplayIdentity::vendorNumber; });
}

asio::awaitable<void> UnavailableStageController::prepare() {
    Logger::host().error("Could not make the stage display: {}", reason_);
    co_return;
}

asio::awaitable<void> UnavailableStageController::sendAllHome() { co_return; }

asio::awaitable<void> UnavailableStageController::remove() { co_return; }

asio::awaitable<StreamGeometry> UnavailableStageController::layout(Viewport, Quality, bool) {
    throw StageFailure::cannotMakeDisplay(reason_);
    co_return StreamGeometry{};
}

asio::awaitable<StageController::Presentation> UnavailableStageController::present(std::string,
                                                                                   std::optional<std::uint32_t>) {
    co_return Presentation{std::nullopt, SourceNote::appHasNoWindow, std::nullopt};
}

asio::awaitable<void> UnavailableStandInDisplay::update(bool always) {
    if (always || !physicalDisplayOnline(*displays_)) Logger::host().error("Could not create the stand-in display");
    co_return;
}

}  // namespace orvo
