#pragma once
// The displays offered to the tablet, and the screens behind them. The stage display
// is left out of both lists (the stand-in display is listed like a physical one);
// screen(for:) finds any screen, the stage included. Main executor.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/geometry.h"
#include "platform/display_list.h"
#include "platform/window_system.h"
#include "protocol/wire/catalog_records.h"
#include "runtime/executor.h"

namespace orvo {

struct ScreenInfo {
    std::uint32_t id = 0;
    std::string name;
    Rect bounds;  // global points: origin at the main display's top left, y growing downward
    double backingScale = 1.0;
    bool isMain = false;

    friend bool operator==(const ScreenInfo&, const ScreenInfo&) = default;
};

class DisplayDirectory {
public:
    explicit DisplayDirectory(std::shared_ptr<platform::DisplayList> displays) : displays_(std::move(displays)) {}

    // In the platform's order; empty without screens.
    std::vector<DisplayInfo> physicalDisplays() const;
    // The same displays as screens.
    std::vector<ScreenInfo> screens() const;
    // The screen with this display number, or nothing.
    std::optional<ScreenInfo> screen(std::uint32_t id) const;
    std::optional<ScreenInfo> mainScreen() const;
    // Where global points start: the main display's top left in desktop pixels.
    Point mainOrigin() const;
    // The screen's bounds less the struts that meet it: where ordinary windows go.
    Rect visibleFrame(const ScreenInfo& screen, const std::vector<platform::Strut>& struts) const;

    // Screen-configuration changes, delivered to the executor (the main executor).
    platform::Subscription onChange(Executor executor, std::function<void()> handler) const {
        return displays_->onChange(std::move(executor), std::move(handler));
    }

private:
    std::vector<ScreenInfo> listScreens(bool withStage) const;
    static Point originOf(const std::vector<platform::Monitor>& monitors);

    std::shared_ptr<platform::DisplayList> displays_;
};

}  // namespace orvo
