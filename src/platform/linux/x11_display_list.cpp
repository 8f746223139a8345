/*
 * Reads the monitors through RandR, decides which one counts as primary, and tells subscribers
 * when the layout may have changed. RandR events and ConfigureNotify of the root window all lead
 * to Changes::arrived, which restarts a timer so that a burst ends in one notification. The
 * notification carries no data; a subscriber calls monitors() for the new state, which is read
 * from the server each time. Changes is touched by the event handlers on the connection's
 * executor, and the destructor goes there too to stop it.
 */
#include "platform/linux/x11_display_list.h"

#include <xcb/randr.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <cstdlib>

#include "platform/virtual_display_identity.h"

namespace orvo::platform {

// Lives on the connection's executor; its timer gathers a burst of events into one.
struct X11DisplayList::Changes {
    explicit Changes(asio::any_io_executor executor, std::chrono::milliseconds settle)
        : timer(std::move(executor)), settle(settle) {}
    asio::steady_timer timer;
    std::chrono::milliseconds settle;
    // True from the first event of a burst until its wait finishes; while it is set, one wait is
    // outstanding and further events only move the expiry.
    bool pending = false;
    SubscriberList<> subscribers;
    Subscription events;

    // Each event puts the notification off by the whole settle time. With 100 ms, events at 0, 60
    // and 120 ms move the expiry to 100, 160 and 220 ms, and subscribers hear once at about 220
    // ms.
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
        // The handler holds a shared pointer, so Changes outlives the X11DisplayList for as long
        // as a wait is outstanding.
        self->timer.async_wait([self](std::error_code ec) {
            // A re-armed timer cancels its wait; wait again for the new expiry.
            if (ec && self->pending && self->timer.expiry() > asio::steady_timer::clock_type::now()) return wait(self);
            // The destructor clears the flag before it cancels the timer, so the aborted wait ends
            // here and notifies nobody.
            if (!self->pending) return;
            self->pending = false;
            if (!ec) self->subscribers.notify();
        });
    }
};

X11DisplayList::X11DisplayList(std::shared_ptr<X11Connection> connection, X11DisplayListTimings timings)
    : connection_(std::move(connection)) {
    // changes_ stays null here, and onChange and the destructor take that to mean that there is
    // nothing to watch.
    if (!connection_ || !connection_->hasRandr()) return;
    changes_ = std::make_shared<Changes>(connection_->executor(), timings.settle);
    xcb_randr_select_input(connection_->raw(), connection_->root(),
                           XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                               XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
    // Adding or deleting a monitor sends no RandR event, only a ConfigureNotify of the
    // root window. Other services of this connection may listen on the root too.
    xcb_connection_t* c = connection_->raw();
    auto attributes =
        connection_->reply(xcb_get_window_attributes_reply, xcb_get_window_attributes(c, connection_->root()));
    const std::uint32_t mask[] = {(attributes ? attributes->your_event_mask : 0) | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_change_window_attributes(c, connection_->root(), XCB_CW_EVENT_MASK, mask);
    xcb_flush(c);
    // Changes owns these subscriptions through its events member, so a strong pointer in the
    // handler would form a cycle and keep it alive for good.
    auto forward = [weak = std::weak_ptr<Changes>(changes_)](const X11Event&) {
        if (auto self = weak.lock()) Changes::arrived(self);
    };
    // RandR's event numbers are relative to a base the server assigns: with a base of 89, screen
    // changes arrive as 89 and both CRTC and output changes as 90.
    const auto first = connection_->randrFirstEvent();
    std::vector<Subscription> parts;
    parts.push_back(connection_->subscribe(first + XCB_RANDR_SCREEN_CHANGE_NOTIFY, connection_->executor(), forward));
    parts.push_back(connection_->subscribe(first + XCB_RANDR_NOTIFY, connection_->executor(), forward));
    parts.push_back(connection_->subscribe(
        XCB_CONFIGURE_NOTIFY, connection_->executor(),
        [weak = std::weak_ptr<Changes>(changes_), root = connection_->root()](const X11Event& event) {
            // Other windows' ConfigureNotify events share this type and may reach the connection
            // through what other services select.
            if (event.as<xcb_configure_notify_event_t>().window != root) return;
            if (auto self = weak.lock()) Changes::arrived(self);
        }));
    changes_->events = Subscription::all(std::move(parts));
}

X11DisplayList::~X11DisplayList() {
    if (!changes_) return;
    // Runs on the executor that also runs the handlers, so neither arrived nor a timer handler can
    // be halfway through. Events are dropped first, so that none re-arms the timer after the
    // cancel.
    connection_->runAndWait([&] {
        changes_->events.reset();
        changes_->pending = false;
        changes_->timer.cancel();
    });
}

// Nothing means that the monitors could not be read, while an empty list means that the server
// reported none.
std::optional<std::vector<Monitor>> readMonitors(X11Connection& connection) {
    if (!connection.hasRandr()) return std::nullopt;
    xcb_connection_t* c = connection.raw();
    // The last argument asks for active monitors only.
    auto reply = connection.reply(xcb_randr_get_monitors_reply, xcb_randr_get_monitors(c, connection.root(), 1));
    if (!reply) return std::nullopt;
    std::vector<Monitor> result;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t& info = *it.data;
        Monitor monitor;
        monitor.id = info.name;
        // RandR gives the name as an atom, so each monitor costs another round trip; if that fails
        // the name is empty and the monitor is still listed.
        monitor.name = connection.atomName(info.name);
        monitor.x = info.x;
        monitor.y = info.y;
        monitor.width = info.width;
        monitor.height = info.height;
        monitor.primary = info.primary != 0;
        if (auto make = parseMonitorMake(monitor.name)) {
            monitor.vendor = make->vendor;
            monitor.product = make->product;
        }
        result.push_back(std::move(monitor));
    }
    // Needs the whole list with vendor and product filled in, and replaces the server's primary
    // flags set above.
    choosePrimary(result);
    return result;
}

// Tries three choices in order: the server's primary if it is not ours, the first that is not
// ours, then the first of ours that is not the stage. For a stage flagged primary followed by an
// unflagged outside monitor, the second choice moves the flag to the outside one.
void choosePrimary(std::vector<Monitor>& monitors) {
    auto ours = [](const Monitor& m) { return m.vendor == VirtualDisplayIdentity::vendorNumber; };
    auto stage = [&](const Monitor& m) { return ours(m) && m.product == VirtualDisplayIdentity::stageProduct; };
    auto first = [&](auto&& test) { return std::find_if(monitors.begin(), monitors.end(), test); };
    auto chosen = first([&](const Monitor& m) { return m.primary && !ours(m); });
    if (chosen == monitors.end()) chosen = first([&](const Monitor& m) { return !ours(m); });
    // With nothing but our own, the stand-in is the main display; the stage never is.
    if (chosen == monitors.end()) chosen = first([&](const Monitor& m) { return !stage(m); });
    // Compares positions, not contents, so at most one monitor ends up primary even if the server
    // flagged several. With an empty list or nothing but stages, none is.
    for (auto it = monitors.begin(); it != monitors.end(); ++it) it->primary = it == chosen;
}

std::vector<Monitor> X11DisplayList::monitors() {
    if (!connection_) return {};
    // A failed read and a server without monitors look the same to callers of this method;
    // readMonitors keeps them apart.
    return readMonitors(*connection_).value_or(std::vector<Monitor>{});
}

Subscription X11DisplayList::onChange(asio::any_io_executor executor, std::function<void()> handler) {
    // Without RandR the caller gets an empty subscription and the handler is never called.
    if (!changes_) return {};
    return changes_->subscribers.add(std::move(executor), std::move(handler));
}

}  // namespace orvo::platform
