#include "platform/linux/x11_display_list.h"

#include <xcb/randr.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <cstdlib>

namespace orvo::platform {

std::optional<MonitorMake> parseMonitorMake(std::string_view name) {
    if (name.size() != 8 || name[3] != '-') return std::nullopt;
    MonitorMake make;
    for (int i = 0; i < 3; ++i) {
        const char c = name[static_cast<std::size_t>(i)];
        if (c < 'A' || c > 'Z') return std::nullopt;
        make.vendor = static_cast<std::uint16_t>((make.vendor << 5) | (c - 'A' + 1));
    }
    for (std::size_t i = 4; i < 8; ++i) {
        const char c = name[i];
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return std::nullopt;
        make.product = static_cast<std::uint16_t>((make.product << 4) | digit);
    }
    return make;
}

// Lives on the connection's executor; its timer gathers a burst of events into one.
struct X11DisplayList::Changes {
    explicit Changes(asio::any_io_executor executor, std::chrono::milliseconds settle)
        : timer(std::move(executor)), settle(settle) {}
    asio::steady_timer timer;
    std::chrono::milliseconds settle;
    bool pending = false;
    SubscriberList<> subscribers;
    Subscription events;

    static void arrived(const std::shared_ptr<Changes>& self) {
        if (self->pending) {
            self->timer.expires_after(self->settle);
            return;
        }
        self->pending = true;
        self->timer.expires_after(self->settle);
        wait(self);
    }
    static void wait(const std::shared_ptr<Changes>& self) {
        self->timer.async_wait([self](std::error_code ec) {
            // A re-armed timer cancels its wait; wait again for the new expiry.
            if (ec && self->pending && self->timer.expiry() > asio::steady_timer::clock_type::now()) return wait(self);
            if (!self->pending) return;
            self->pending = false;
            if (!ec) self->subscribers.notify();
        });
    }
};

X11DisplayList::X11DisplayList(std::shared_ptr<X11Connection> connection, X11DisplayListTimings timings)
    : connection_(std::move(connection)) {
    if (!connection_ || !connection_->hasRandr()) return;
    changes_ = std::make_shared<Changes>(connection_->executor(), timings.settle);
    xcb_randr_select_input(connection_->raw(), connection_->root(),
                           XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                               XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
    xcb_flush(connection_->raw());
    auto forward = [weak = std::weak_ptr<Changes>(changes_)](const X11Event&) {
        if (auto self = weak.lock()) Changes::arrived(self);
    };
    const auto first = connection_->randrFirstEvent();
    std::vector<Subscription> parts;
    parts.push_back(connection_->subscribe(first + XCB_RANDR_SCREEN_CHANGE_NOTIFY, connection_->executor(), forward));
    parts.push_back(connection_->subscribe(first + XCB_RANDR_NOTIFY, connection_->executor(), forward));
    changes_->events = Subscription::all(std::move(parts));
}

X11DisplayList::~X11DisplayList() {
    if (!changes_) return;
    connection_->runAndWait([&] {
        changes_->events.reset();
        changes_->pending = false;
        changes_->timer.cancel();
    });
}

std::vector<Monitor> X11DisplayList::monitors() {
    std::vector<Monitor> result;
    if (!connection_ || !connection_->hasRandr()) return result;
    xcb_connection_t* c = connection_->raw();
    std::unique_ptr<xcb_randr_get_monitors_reply_t, decltype(&std::free)> reply(
        xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, connection_->root(), 1), nullptr), &std::free);
    if (!reply) return result;
    bool anyPrimary = false;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t& info = *it.data;
        Monitor monitor;
        monitor.id = info.name;
        monitor.name = connection_->atomName(info.name);
        monitor.x = info.x;
        monitor.y = info.y;
        monitor.width = info.width;
        monitor.height = info.height;
        monitor.primary = info.primary != 0 && !anyPrimary;
        anyPrimary = anyPrimary || monitor.primary;
        if (auto make = parseMonitorMake(monitor.name)) {
            monitor.vendor = make->vendor;
            monitor.product = make->product;
        }
        result.push_back(std::move(monitor));
    }
    if (!anyPrimary && !result.empty()) result.front().primary = true;
    return result;
}

Subscription X11DisplayList::onChange(asio::any_io_executor executor, std::function<void()> handler) {
    if (!changes_) return {};
    return changes_->subscribers.add(std::move(executor), std::move(handler));
}

}  // namespace orvo::platform
