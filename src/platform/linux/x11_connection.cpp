/*
 * Opens an xcb connection and runs two threads beside it: one blocks for events and hands each to
 * the subscribers of its type, the other runs the io_context behind the strand. Requests also go
 * out straight from the callers' threads; the atom cache and the root event mask share one mutex.
 * Teardown has a fixed order: wake and end the reader, stop the io_context, and disconnect only
 * when neither is needed any more.
 */
#include "platform/linux/x11_connection.h"

#include <xcb/randr.h>
#include <xcb/xfixes.h>

#include <asio/post.hpp>

#include <cstdlib>
#include <future>

namespace orvo::platform {

namespace {

void joinOrDetach(std::thread& thread) {
    if (!thread.joinable()) return;
    // The last owner may be a handler running on this very thread.
    if (thread.get_id() == std::this_thread::get_id()) thread.detach();
    else thread.join();
}

}  // namespace

std::shared_ptr<X11Connection> X11Connection::open(const std::string& displayName) {
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber);
    // xcb_connect returns an object even when it fails, and that one too has to go back through
    // xcb_disconnect.
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return nullptr;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // The screen number comes from the display name: for ":0.1" it is 1, so one step leads to the
    // second root. A number past the end leaves it.rem at 0, and the open fails below.
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) {
        xcb_disconnect(connection);
        return nullptr;
    }
    return std::shared_ptr<X11Connection>(new X11Connection(connection, it.data));
}

X11Connection::X11Connection(xcb_connection_t* connection, xcb_screen_t* screen)
    : connection_(connection), screen_(screen) {
    // Runs before the threads start, so randr_ and xfixes_ are not written while another thread
    // reads them.
    setUpExtensions();
    wakeWindow_ = createHelperWindow();
    // Without this guard run() would return at once, as nothing is queued yet.
    serviceWork_.emplace(service_.get_executor());
    serviceThread_ = std::thread([this] { service_.run(); });
    eventThread_ = std::thread([this] { readEvents(); });
}

X11Connection::~X11Connection() {
    // Set before the message goes out, because the reader tests the flag only after it has taken
    // an event.
    stopping_ = true;
    // A message to our own window wakes the reader, which then sees the flag.
    xcb_client_message_event_t wake{};
    wake.response_type = XCB_CLIENT_MESSAGE;
    wake.format = 32;
    wake.window = wakeWindow_;
    wake.type = XCB_ATOM_NONE;
    // With an empty event mask the server delivers the event to the client that created the
    // window, which is this connection.
    xcb_send_event(connection_, 0, wakeWindow_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&wake));
    xcb_flush(connection_);
    joinOrDetach(eventThread_);
    serviceWork_.reset();
    service_.stop();
    joinOrDetach(serviceThread_);
    xcb_disconnect(connection_);
}

void X11Connection::setUpExtensions() {
    if (xcb_get_extension_data(connection_, &xcb_randr_id)->present) {
        auto version = ownReply(xcb_randr_query_version_reply(connection_, xcb_randr_query_version(connection_, 1, 5), nullptr));
        if (version && (version->major_version > 1 || version->minor_version >= 5))
            randr_ = xcb_get_extension_data(connection_, &xcb_randr_id)->first_event;
    }
    if (xcb_get_extension_data(connection_, &xcb_xfixes_id)->present) {
        auto version = ownReply(xcb_xfixes_query_version_reply(connection_, xcb_xfixes_query_version(connection_, 5, 0), nullptr));
        if (version && version->major_version >= 2)
            xfixes_ = xcb_get_extension_data(connection_, &xcb_xfixes_id)->first_event;
    }
}

bool X11Connection::hasExtension(const char* name) const {
    auto reply = ownReply(xcb_query_extension_reply(
        connection_, xcb_query_extension(connection_, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    return reply && reply->present;
}

xcb_atom_t X11Connection::atom(const std::string& name) {
    // The lock is held across the round trip, so two threads do not ask for the same new name at
    // once. A failed request is not cached and is tried again at the next call.
    std::lock_guard lock(atomMutex_);
    if (auto it = atoms_.find(name); it != atoms_.end()) return it->second;
    auto reply = ownReply(xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
    if (!reply) return XCB_ATOM_NONE;
    atoms_[name] = reply->atom;
    return reply->atom;
}

std::string X11Connection::atomName(xcb_atom_t atom) {
    auto reply = ownReply(xcb_get_atom_name_reply(connection_, xcb_get_atom_name(connection_, atom), nullptr));
    if (!reply) return {};
    return std::string(xcb_get_atom_name_name(reply.get()),
                       static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
}

xcb_window_t X11Connection::createHelperWindow() {
    xcb_window_t window = xcb_generate_id(connection_);
    const std::uint32_t mask = XCB_CW_EVENT_MASK;
    const std::uint32_t values[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, screen_->root, -1, -1, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, mask, values);
    xcb_flush(connection_);
    return window;
}

void X11Connection::selectRootEvents(std::uint32_t mask) {
    std::lock_guard lock(atomMutex_);
    if ((rootEvents_ | mask) == rootEvents_) return;
    rootEvents_ |= mask;
    xcb_change_window_attributes(connection_, screen_->root, XCB_CW_EVENT_MASK, &rootEvents_);
    xcb_flush(connection_);
}

Subscription X11Connection::subscribe(std::uint8_t eventType, asio::any_io_executor executor,
                                      std::function<void(const X11Event&)> handler) {
    return subscribers_[eventType & 0x7f].add(std::move(executor), std::move(handler));
}

void X11Connection::runAndWait(const std::function<void()>& work) {
    // Posting and waiting from the strand itself would deadlock: the posted work could not begin
    // before this call returned.
    if (strand_.running_in_this_thread()) return work();
    std::promise<void> done;
    // Capturing by reference holds because this frame stays until the promise is set.
    asio::post(strand_, [&] {
        work();
        done.set_value();
    });
    done.get_future().wait();
}

void X11Connection::readEvents() {
    // A failed connection yields null, which ends the loop without the flag.
    while (xcb_generic_event_t* raw = xcb_wait_for_event(connection_)) {
        X11Event event(*raw);
        std::free(raw);
        // Tested before the event is passed on, so the wake message reaches no subscriber.
        if (stopping_) break;
        subscribers_[event.type()].notify(event);
    }
}

}  // namespace orvo::platform
