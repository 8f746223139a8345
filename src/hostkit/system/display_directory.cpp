#include "hostkit/system/display_directory.h"

#include <algorithm>

#include "platform/virtual_display_identity.h"

namespace orvo {

namespace {

bool isStage(const platform::Monitor& m) {
    return m.vendor == VirtualDisplayIdentity::vendorNumber && m.product == VirtualDisplayIdentity::stageProduct;
}

}  // namespace

Point DisplayDirectory::originOf(const std::vector<platform::Monitor>& monitors) {
    auto main = std::find_if(monitors.begin(), monitors.end(), [](const auto& m) { return m.primary; });
    // Without a primary monitor, a default Point serves as the origin.
    if (main == monitors.end()) return {};
    return {static_cast<double>(main->x), static_cast<double>(main->y)};
}

Point DisplayDirectory::mainOrigin() const { return originOf(displays_->monitors()); }

Rect DisplayDirectory::visibleFrame(const ScreenInfo& screen, const std::vector<platform::Strut>& struts) const {
    const Point origin = mainOrigin();
    // A scale of zero or less counts as 1, which avoids a division by zero.
    const double scale = screen.backingScale > 0 ? screen.backingScale : 1.0;
    const Rect& b = screen.bounds;
    double left = b.minX(), top = b.minY(), right = b.maxX(), bottom = b.maxY();
    for (const auto& strut : struts) {
        const auto& a = strut.area;
        // Struts come in desktop pixels; the same shift and division as in listScreens() makes
        // them comparable with the screen's bounds.
        const Rect area = Rect::make((a.x - origin.x) / scale, (a.y - origin.y) / scale, a.width / scale,
                                     a.height / scale);
        // A strut on another screen must not narrow this one.
        if (!area.intersects(b)) continue;
        // Each edge keeps its innermost limit, so struts on one edge do not add up: on a screen
        // 1080 high from y 0, top bars ending at 30 and 50 leave a top of 50 and a height of 1030.
        switch (strut.edge) {
            case platform::Strut::Edge::left: left = std::max(left, area.maxX()); break;
            case platform::Strut::Edge::right: right = std::min(right, area.minX()); break;
            case platform::Strut::Edge::top: top = std::max(top, area.maxY()); break;
            case platform::Strut::Edge::bottom: bottom = std::min(bottom, area.minY()); break;
        }
    }
    // Struts that overlap across the screen give a size of zero, not a negative one.
    return Rect::make(left, top, std::max(right - left, 0.0), std::max(bottom - top, 0.0));
}

std::vector<ScreenInfo> DisplayDirectory::listScreens(bool withStage) const {
    const auto monitors = displays_->monitors();
    // Taken from the full list before the stage is left out, so the origin holds even when the
    // stage is the primary monitor.
    const auto [originX, originY] = originOf(monitors);
    std::vector<ScreenInfo> screens;
    for (const auto& m : monitors) {
        if (!withStage && isStage(m)) continue;
        const double scale = m.scale > 0 ? m.scale : 1.0;
        // Position and size are both divided by this monitor's own scale: at scale 2, a monitor
        // 3840 pixels wide that starts 1920 pixels right of the main one gets x 960 and width
        // 1920.
        screens.push_back(ScreenInfo{m.id, m.name,
                                     Rect::make((m.x - originX) / scale, (m.y - originY) / scale, m.width / scale,
                                                m.height / scale),
                                     scale, m.primary});
    }
    return screens;
}

std::vector<ScreenInfo> DisplayDirectory::screens() const { return listScreens(false); }

std::vector<DisplayInfo> DisplayDirectory::physicalDisplays() const {
    std::vector<DisplayInfo> displays;
    for (const auto& s : screens())
        displays.push_back(DisplayInfo{s.id, s.name, s.bounds.width(), s.bounds.height(), s.backingScale, s.isMain});
    return displays;
}

std::optional<ScreenInfo> DisplayDirectory::screen(std::uint32_t id) const {
    for (auto& s : listScreens(true))
        if (s.id == id) return s;
    return std::nullopt;
}

std::optional<ScreenInfo> DisplayDirectory::mainScreen() const {
    for (auto& s : listScreens(true))
        if (s.isMain) return s;
    return std::nullopt;
}

}  // namespace orvo
