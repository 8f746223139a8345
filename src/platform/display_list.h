#pragma once
// The monitors of the desktop, as the window system arranges them.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/subscription.h"

namespace orvo::platform {

struct Monitor {
    std::uint32_t id = 0;  // stable for the life of the display server
    std::string name;
    std::int32_t x = 0;  // top-left corner in desktop pixels
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double scale = 1.0;  // pixels per point
    bool primary = false;
    // Maker and product numbers (EDID style); 0 when the monitor does not say.
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;

    friend bool operator==(const Monitor&, const Monitor&) = default;
};

class DisplayList {
public:
    virtual ~DisplayList() = default;
    // In the window system's order; empty without a display server. At most one is
    // primary.
    virtual std::vector<Monitor> monitors() = 0;
    // Called after every change of the screen configuration.
    virtual Subscription onChange(asio::any_io_executor executor, std::function<void()> handler) = 0;
};

}  // namespace orvo::platform
