#pragma once
// What the tests' own X clients share.
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

namespace orvo::test {

// A connection of a test client to the display; throws when there is none.
inline xcb_connection_t* connectClient(const std::string& display) {
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        throw std::runtime_error("cannot open X display " + display);
    }
    return connection;
}

// Reads events until the server reports one of this client's windows mapped; throws
// naming `what` when it does not within the limit.
inline void waitUntilMapped(xcb_connection_t* connection, const std::string& what,
                            std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        xcb_generic_event_t* e = xcb_poll_for_event(connection);
        if (!e) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        const bool mapped = (e->response_type & 0x7f) == XCB_MAP_NOTIFY;
        std::free(e);
        if (mapped) return;
    }
    throw std::runtime_error(what + " was not shown");
}

}  // namespace orvo::test
