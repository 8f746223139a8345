#pragma once
// The one connection to the X server that every X11 service shares. It reads events
// on a thread of its own and posts each to the executors of its subscribers; a second
// thread of its own serves the X11 services' internal work.
#include <xcb/xcb.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/subscription.h"

namespace orvo::platform {

// A reply of xcb, freed with its owner.
template <typename Reply>
using X11Reply = std::unique_ptr<Reply, decltype(&std::free)>;

template <typename Reply>
X11Reply<Reply> ownReply(Reply* reply) {
    return X11Reply<Reply>(reply, &std::free);
}

// How waiting for one reply ended.
enum class X11Wait { answered, timedOut, failed, interrupted };

// Waits for the reply (or error) to this request until the deadline; on `answered`, *reply
// is the reply or null for an error. Safe beside another thread in xcb_wait_for_event:
// xcb reads the socket here only while no other thread does, and queues every event it
// reads for that thread. `interrupted` (given whether `wakeFd` became readable) ends the
// wait when it says so.
X11Wait waitForReply(xcb_connection_t* c, unsigned int sequence, std::chrono::steady_clock::time_point deadline,
                     void** reply, int wakeFd = -1, const std::function<bool(bool woken)>& interrupted = {});

// Whether the server accepted a checked request without a reply, once a later request's
// reply has come.
bool acceptedBefore(xcb_connection_t* c, xcb_void_cookie_t cookie);

struct X11ConnectionTimings {
    // How long a round trip may take before the server counts as stalled (another
    // client's grab) and round trips give nothing until it answers again.
    std::chrono::milliseconds roundTrip{2000};
};

// One event as the server sent it.
class X11Event {
public:
    explicit X11Event(const xcb_generic_event_t& event) { std::memcpy(bytes_.data(), &event, bytes_.size()); }
    std::uint8_t type() const { return bytes_[0] & 0x7f; }
    template <typename T>
    T as() const {
        static_assert(sizeof(T) <= sizeof(bytes_));
        T value;
        std::memcpy(&value, bytes_.data(), sizeof(T));
        return value;
    }

private:
    std::array<std::uint8_t, 32> bytes_{};
};

class X11Connection {
public:
    // Nothing when no X display can be opened (empty name: $DISPLAY).
    static std::shared_ptr<X11Connection> open(const std::string& displayName = {},
                                               X11ConnectionTimings timings = {});
    ~X11Connection();
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    xcb_connection_t* raw() const { return connection_; }
    xcb_window_t root() const { return screen_->root; }
    const xcb_screen_t& screen() const { return *screen_; }
    bool failed() const { return xcb_connection_has_error(connection_) != 0; }

    // Extensions set up at opening; each first event number is valid only when present.
    bool hasRandr() const { return randr_.has_value(); }  // RandR 1.5 or later
    std::uint8_t randrFirstEvent() const { return randr_.value_or(0); }
    bool hasXFixes() const { return xfixes_.has_value(); }  // XFixes 2 or later
    std::uint8_t xfixesFirstEvent() const { return xfixes_.value_or(0); }
    bool hasExtension(const char* name);

    // The reply within the round-trip limit, or nothing: for an error, a failed connection
    // and a stalled server. While a timed-out request stays unanswered, later ones give
    // nothing at once (the server answers in order).
    //   auto g = x11.reply(xcb_get_geometry_reply, xcb_get_geometry(x11.raw(), window));
    template <typename Reply, typename Cookie>
    X11Reply<Reply> reply(Reply* (*)(xcb_connection_t*, Cookie, xcb_generic_error_t**), Cookie cookie) {
        return ownReply(static_cast<Reply*>(awaitReply(cookie.sequence)));
    }
    // Whether the server accepted this checked request, within the same limit.
    bool accepted(xcb_void_cookie_t cookie);

    xcb_atom_t atom(const std::string& name);
    std::string atomName(xcb_atom_t atom);
    // An unmapped 1x1 window of ours that reports property changes on itself.
    xcb_window_t createHelperWindow();
    // Adds these events to what this connection selects on the root window. The mask is
    // one per client, so every service adds its bits here and none replaces another's.
    void selectRootEvents(std::uint32_t mask);

    // Posts every event of this type (response type without the sent flag) to the
    // executor.
    Subscription subscribe(std::uint8_t eventType, asio::any_io_executor executor,
                           std::function<void(const X11Event&)> handler);

    // The connection's own serial executor, for the X11 services' internal work.
    asio::any_io_executor executor() { return strand_; }
    // Runs the work on that executor and waits for it (at once when already there).
    // The X11 services tear down through it, so that none of their work outlives them.
    void runAndWait(const std::function<void()>& work);

private:
    X11Connection(xcb_connection_t* connection, xcb_screen_t* screen, X11ConnectionTimings timings);
    void* awaitReply(unsigned int sequence);
    void setUpExtensions();
    void readEvents();

    xcb_connection_t* connection_;
    xcb_screen_t* screen_;
    std::optional<std::uint8_t> randr_;
    std::optional<std::uint8_t> xfixes_;
    xcb_window_t wakeWindow_ = XCB_NONE;
    const X11ConnectionTimings timings_;

    std::mutex stallMutex_;
    std::optional<unsigned int> stalledOn_;  // the unanswered request that timed out

    std::mutex atomMutex_;
    std::map<std::string, xcb_atom_t> atoms_;
    std::uint32_t rootEvents_ = 0;  // under atomMutex_

    std::array<SubscriberList<X11Event>, 128> subscribers_;

    asio::io_context service_;
    asio::strand<asio::io_context::executor_type> strand_{service_.get_executor()};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> serviceWork_;
    std::thread serviceThread_;
    std::atomic<bool> stopping_{false};
    std::thread eventThread_;
};

}  // namespace orvo::platform
