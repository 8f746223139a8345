#pragma once
// The program's stage where no virtual display can be made (no X display, no RandR):
// no stage display and no stand-in display exist. Laying the stage out fails, as when
// the stage display cannot be made; window bookkeeping has nothing to do; display modes
// are left alone.
#include <memory>
#include <string>

#include "hostkit/stage/display_mode_keeper.h"
#include "hostkit/stage/stage_controller.h"
#include "hostkit/stage/stand_in_display.h"
#include "platform/display_list.h"

namespace orvo {

class UnavailableStageController : public StageController {
public:
    // `reason` says why no display can be made here.
    explicit UnavailableStageController(std::string reason) : reason_(std::move(reason)) {}

    // Logs "Could not make the stage display: <reason>" and leaves no display.
    asio::awaitable<void> prepare() override;
    void settleWindows() override {}
    void guardIdle() override {}
    bool keepAwayFromPhysicalDisplays() override { return false; }
    asio::awaitable<void> sendAllHome() override;
    void clearStage() override {}
    asio::awaitable<void> remove() override;
    // Throws StageFailure::cannotMakeDisplay.
    asio::awaitable<StreamGeometry> layout(Viewport viewport, Quality quality, bool desktop) override;
    // Only reached after a layout, which never succeeds: no window could be shown.
    asio::awaitable<Presentation> present(std::string bundleID, std::optional<std::uint32_t> windowID) override;

private:
    std::string reason_;
};

class UnavailableStandInDisplay : public StandInDisplay {
public:
    explicit UnavailableStandInDisplay(std::shared_ptr<platform::DisplayList> displays)
        : displays_(std::move(displays)) {}

    // When a stand-in is called for, logs "Could not create the stand-in display".
    asio::awaitable<void> update(bool always) override;
    void remove() override {}

private:
    std::shared_ptr<platform::DisplayList> displays_;
};

class UnavailableDisplayModeKeeper : public DisplayModeKeeper {
public:
    void displaysChanged() override {}
};

// Whether an online display exists that the program did not make itself.
bool physicalDisplayOnline(platform::DisplayList& displays);

}  // namespace orvo
