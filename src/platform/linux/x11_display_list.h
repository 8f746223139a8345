#pragma once
// Monitors from RandR 1.5. A monitor's id is its name atom, fixed for the life of the
// X server; its maker and product come from a name in display-identifier form
// ("ABC-12EF": PNP id and hex product code), the form this program names its own
// virtual monitors in.
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/display_list.h"
#include "platform/linux/x11_connection.h"
#include "platform/virtual_monitors.h"

namespace orvo::platform {

// The monitors as the server lists them, the primary as X11DisplayList chooses it;
// nothing when the list cannot be read.
std::optional<std::vector<Monitor>> readMonitors(X11Connection& connection);
// The server's primary unless it is one of ours; else the first monitor not ours;
// with only ours, the stand-in. The stage is never primary.
void choosePrimary(std::vector<Monitor>& monitors);

struct X11DisplayListTimings {
    // One reconfiguration arrives as a burst of RandR events; they are told as one
    // change once this long has passed without another.
    std::chrono::milliseconds settle{100};
};

class X11DisplayList : public DisplayList {
public:
    // A null connection lists no monitors.
    explicit X11DisplayList(std::shared_ptr<X11Connection> connection, X11DisplayListTimings timings = {});
    ~X11DisplayList() override;

    // Primary as choosePrimary() says.
    std::vector<Monitor> monitors() override;
    Subscription onChange(asio::any_io_executor executor, std::function<void()> handler) override;

private:
    struct Changes;
    std::shared_ptr<X11Connection> connection_;
    std::shared_ptr<Changes> changes_;
};

}  // namespace orvo::platform
