/*
 * Connects to an X server, learns which extensions it offers and then runs two threads: one blocks
 * for events and hands each to the subscribers of its type, the other runs work posted to the
 * strand. Requests that need an answer go through awaitReply, which polls with waitForReply up to
 * a deadline instead of blocking inside xcb. The first request to time out is kept in stalledOn_,
 * shared by all callers under stallMutex_, and further round trips return null until its answer is
 * there. Extension data and the wake window are set before the threads start, and the connection
 * is closed only after both have been dealt with.
 */
#include "platform/linux/x11_connection.h"

#include <poll.h>
#include <xcb/randr.h>
#include <xcb/res.h>
#include <xcb/xcbext.h>
#include <xcb/xfixes.h>
#include <xcb/xtest.h>

#include <asio/post.hpp>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <thread>

#include "common/log/log.h"

namespace orvo::platform {

namespace {

void joinOrDetach(std::thread& thread) {
    if (!thread.joinable()) return;
    // The last owner may be a handler running on this very thread.
    if (thread.get_id() == std::this_thread::get_id()) thread.detach();
    else thread.join();
}

}  // namespace

// Each turn looks for the reply first, then at the connection, the interruption and the deadline,
// so an answer that is already queued is returned even when the deadline has passed. On any result
// but `answered`, *reply is left untouched and the request is still outstanding; the caller
// decides whether to discard it.
X11Wait waitForReply(xcb_connection_t* c, unsigned int sequence, std::chrono::steady_clock::time_point deadline,
                     void** reply, int wakeFd, const std::function<bool(bool woken)>& interrupted) {
    using Clock = std::chrono::steady_clock;
    // While another thread reads the socket (xcb_wait_for_event), the reply is gone from it
    // before we look and only that thread queues it: look again and again for a moment
    // after sending and after data came, then less often the longer none comes.
    constexpr Clock::duration kBusyLook = std::chrono::microseconds(200);
    constexpr Clock::duration kFirstSleep = std::chrono::milliseconds(1), kLongestSleep = std::chrono::milliseconds(10);
    // The request may still sit in xcb's output buffer; without the flush the server might never
    // see it and the wait would run to the deadline.
    xcb_flush(c);
    bool woken = false;
    Clock::time_point busyUntil = Clock::now() + kBusyLook;
    Clock::duration sleep = kFirstSleep;
    for (;;) {
        void* answer = nullptr;
        xcb_generic_error_t* error = nullptr;
        if (xcb_poll_for_reply(c, sequence, &answer, &error)) {
            std::free(error);
            if (answer && static_cast<xcb_generic_reply_t*>(answer)->response_type == 0) {
                std::free(answer);  // an error in the reply's place
                answer = nullptr;
            }
            // xcb also reports completion with neither reply nor error when the connection has
            // broken, so a null answer counts as an error reply only while the connection still
            // works.
            if (!answer && xcb_connection_has_error(c)) return X11Wait::failed;
            *reply = answer;
            return X11Wait::answered;
        }
        if (xcb_connection_has_error(c)) return X11Wait::failed;
        // This flag comes from the previous poll, so the callback hears of a readable wakeFd once
        // per wakeup, and on the first turn it is asked with false.
        if (interrupted && interrupted(woken)) return X11Wait::interrupted;
        woken = false;
        const auto now = Clock::now();
        if (now >= deadline) return X11Wait::timedOut;
        if (now < busyUntil) {
            std::this_thread::yield();
            continue;
        }
        // poll ignores a negative descriptor, so the default wakeFd of -1 needs no separate case.
        pollfd fds[2] = {{wakeFd, POLLIN, 0}, {xcb_get_file_descriptor(c), POLLIN, 0}};
        // Rounding up keeps a remainder below one millisecond from becoming a zero timeout, which
        // would spin. With 3.2 ms left and a sleep of 10 ms the poll lasts at most 4 ms.
        const auto left = std::min(std::chrono::ceil<std::chrono::milliseconds>(deadline - now),
                                   std::chrono::duration_cast<std::chrono::milliseconds>(sleep));
        ::poll(fds, 2, int(left.count()));
        woken = wakeFd >= 0 && (fds[0].revents & POLLIN);
        if (fds[1].revents & POLLIN) {
            busyUntil = Clock::now() + kBusyLook;
            sleep = kFirstSleep;
        } else {
            // Quiet turns sleep for 1, 2, 4, 8 and then 10 ms, since 16 is capped; data on the
            // socket starts the series again at 1.
            sleep = std::min(sleep * 2, kLongestSleep);
        }
    }
}

// A checked request that succeeded is reported as complete with neither reply nor error. Being
// unable to tell yet counts as not accepted, which is why a later reply must have come first.
bool acceptedBefore(xcb_connection_t* c, xcb_void_cookie_t cookie) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (!xcb_poll_for_reply(c, cookie.sequence, &reply, &error)) return false;
    const bool failed = error || (reply && static_cast<xcb_generic_reply_t*>(reply)->response_type == 0);
    std::free(error);
    std::free(reply);
    return !failed;
}

std::shared_ptr<X11Connection> X11Connection::open(const std::string& displayName, X11ConnectionTimings timings) {
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber);
    // xcb_connect reports failure through the connection's error state, not with null, and even a
    // failed connection has to be released with xcb_disconnect.
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return nullptr;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // The screen number comes from the display name: ":0.1" gives 1 and moves one step. A number
    // past the last screen runs the iterator out, and opening fails below.
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) {
        xcb_disconnect(connection);
        return nullptr;
    }
    // The screen data belongs to the connection and stays valid until it is disconnected, so
    // screen_ is never freed on its own. The private constructor rules out make_shared.
    return std::shared_ptr<X11Connection>(new X11Connection(connection, it.data, timings));
}

X11Connection::X11Connection(xcb_connection_t* connection, xcb_screen_t* screen, X11ConnectionTimings timings)
    : connection_(connection), screen_(screen), timings_(timings) {
    // This runs before any thread exists, so randr_ and xfixes_ are written once and can be read
    // later without a lock.
    setUpExtensions();
    wakeWindow_ = createHelperWindow();
    // Without this guard run() would return as soon as no work was queued, and anything posted
    // later would never run.
    serviceWork_.emplace(service_.get_executor());
    serviceThread_ = std::thread([this] { service_.run(); });
    eventThread_ = std::thread([this] { readEvents(); });
}

X11Connection::~X11Connection() {
    // Must be set before the message is sent, or the reader could wake, find the flag clear and
    // block again.
    stopping_ = true;
    // A message to our own window wakes the reader, which then sees the flag.
    xcb_client_message_event_t wake{};
    wake.response_type = XCB_CLIENT_MESSAGE;
    wake.format = 32;
    wake.window = wakeWindow_;
    wake.type = XCB_ATOM_NONE;
    // With an empty event mask the server delivers the message to the client that created the
    // window, so the window need not select for it.
    xcb_send_event(connection_, 0, wakeWindow_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&wake));
    xcb_flush(connection_);
    joinOrDetach(eventThread_);
    serviceWork_.reset();
    service_.stop();
    joinOrDetach(serviceThread_);
    xcb_disconnect(connection_);
}

void X11Connection::setUpExtensions() {
    // xcb asks for an extension's number at its first request, waiting without a limit:
    // ask now, so that no later request waits on a stalled server.
    for (xcb_extension_t* extension : {&xcb_randr_id, &xcb_xfixes_id, &xcb_res_id, &xcb_test_id})
        xcb_prefetch_extension_data(connection_, extension);
    // The results are ignored: the call is made so that xcb has the extension's data cached.
    for (xcb_extension_t* extension : {&xcb_res_id, &xcb_test_id}) xcb_get_extension_data(connection_, extension);
    if (xcb_get_extension_data(connection_, &xcb_randr_id)->present) {
        // Asks for 1.5 and takes what the server offers: 1.4 leaves randr_ empty, so hasRandr() is
        // false, while 1.6 or 2.0 passes.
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

bool X11Connection::hasExtension(const char* name) {
    auto answer = reply(xcb_query_extension_reply,
                        xcb_query_extension(connection_, static_cast<std::uint16_t>(std::strlen(name)), name));
    return answer && answer->present;
}

void* X11Connection::awaitReply(unsigned int sequence) {
    {
        std::lock_guard lock(stallMutex_);
        if (stalledOn_) {
            void* late = nullptr;
            xcb_generic_error_t* error = nullptr;
            if (!xcb_poll_for_reply(connection_, *stalledOn_, &late, &error)) {
                // The caller's request has already been sent, so its eventual reply must be
                // discarded or xcb would keep it queued.
                xcb_discard_reply(connection_, sequence);
                xcb_flush(connection_);
                return nullptr;
            }
            std::free(late);
            std::free(error);
            stalledOn_.reset();
            Logger::host().notice("The X server answers again");
        }
    }
    void* answer = nullptr;
    switch (waitForReply(connection_, sequence, std::chrono::steady_clock::now() + timings_.roundTrip, &answer)) {
    case X11Wait::answered:
        return answer;
    case X11Wait::timedOut: {
        std::lock_guard lock(stallMutex_);
        // Several threads can time out together. The first leaves its request undiscarded as the
        // one to probe for; the others discard theirs, so one stall is logged once.
        if (stalledOn_) {
            xcb_discard_reply(connection_, sequence);
        } else {
            stalledOn_ = sequence;
            Logger::host().error("The X server did not answer within {} ms (another client may hold it grabbed); "
                                 "its requests give nothing until it answers",
                                 timings_.roundTrip.count());
        }
        return nullptr;
    }
    case X11Wait::failed:
    case X11Wait::interrupted:
        break;
    }
    return nullptr;
}

bool X11Connection::accepted(xcb_void_cookie_t cookie) {
    // The server handles requests in order, so once this reply is here, any error for the earlier
    // request has arrived too. The focus itself is of no interest.
    if (reply(xcb_get_input_focus_reply, xcb_get_input_focus(connection_))) return acceptedBefore(connection_, cookie);
    xcb_discard_reply(connection_, cookie.sequence);
    return false;
}

xcb_atom_t X11Connection::atom(const std::string& name) {
    // Held across the round trip, so two threads never ask for the same name at once, but other
    // users of this mutex may wait as long as the reply takes.
    std::lock_guard lock(atomMutex_);
    if (auto it = atoms_.find(name); it != atoms_.end()) return it->second;
    auto answer = reply(xcb_intern_atom_reply,
                        xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.data()));
    // A failure is not cached, so the next call asks the server again.
    if (!answer) return XCB_ATOM_NONE;
    atoms_[name] = answer->atom;
    return answer->atom;
}

std::string X11Connection::atomName(xcb_atom_t atom) {
    auto answer = reply(xcb_get_atom_name_reply, xcb_get_atom_name(connection_, atom));
    if (!answer) return {};
    // The name in the reply is not null-terminated, hence the explicit length.
    return std::string(xcb_get_atom_name_name(answer.get()),
                       static_cast<std::size_t>(xcb_get_atom_name_name_length(answer.get())));
}

// The id is made on the client and no reply is awaited, so a refused creation goes unnoticed here.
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
    // Bits already selected send nothing: with 0x3 held, 0x2 returns here.
    if ((rootEvents_ | mask) == rootEvents_) return;
    rootEvents_ |= mask;
    xcb_change_window_attributes(connection_, screen_->root, XCB_CW_EVENT_MASK, &rootEvents_);
    xcb_flush(connection_);
}

Subscription X11Connection::subscribe(std::uint8_t eventType, asio::any_io_executor executor,
                                      std::function<void(const X11Event&)> handler) {
    // Clearing the top bit also keeps the index within the 128 lists: 0xa1, a sent ClientMessage,
    // becomes 0x21.
    return subscribers_[eventType & 0x7f].add(std::move(executor), std::move(handler));
}

void X11Connection::runAndWait(const std::function<void()>& work) {
    // Posting and then waiting on the strand's own thread would deadlock, since the work could not
    // start until this call returned.
    if (strand_.running_in_this_thread()) return work();
    std::promise<void> done;
    // Capturing by reference works because the caller stays blocked until the work is done.
    asio::post(strand_, [&] {
        work();
        done.set_value();
    });
    done.get_future().wait();
}

void X11Connection::readEvents() {
    // Null means that the connection has broken, which ends the thread.
    while (xcb_generic_event_t* raw = xcb_wait_for_event(connection_)) {
        // Copies the first 32 bytes, so xcb's event can be freed before any subscriber runs.
        X11Event event(*raw);
        std::free(raw);
        if (stopping_) break;
        subscribers_[event.type()].notify(event);
    }
}

}  // namespace orvo::platform
