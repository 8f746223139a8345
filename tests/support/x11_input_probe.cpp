/*
 * Opens a window on its own X connection and turns the key and button events sent to it into two
 * lists, in order of arrival. Events are read only inside waitUntil(), which passes them to
 * take(); the lists therefore stand still until a test waits or clears. Keyboard state, pointer
 * and keymap are instead asked from the server at the moment of the call. Keys reach the window
 * once it has the focus, so focus() normally comes first.
 */
#include "support/x11_input_probe.h"

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>

#include "platform/linux/x11_connection.h"
#include "support/x11_client.h"

namespace orvo::test {

X11InputProbe::X11InputProbe(const std::string& display, int x, int y, int width, int height) {
    connection_ = connectClient(display);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    root_ = screen->root;
    window_ = xcb_generate_id(connection_);
    // Listed in the order of the mask bits below. The structure events are there for
    // waitUntilMapped(), the others are what the probe records.
    const std::uint32_t values[] = {
        screen->white_pixel, 1,
        XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
            XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, root_, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(connection_, window_);
    xcb_flush(connection_);
    waitUntilMapped(connection_, "the probe window");
}

X11InputProbe::~X11InputProbe() { xcb_disconnect(connection_); }

void X11InputProbe::focus() {
    // The server accepts focus only for a viewable window, which the constructor has waited for.
    // The query after it makes sure the change has been handled on return.
    xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
    platform::ownReply(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

xcb_keysym_t X11InputProbe::keysymAt(std::uint8_t keycode, int level) {
    auto reply = platform::ownReply(
        xcb_get_keyboard_mapping_reply(connection_, xcb_get_keyboard_mapping(connection_, keycode, 1), nullptr));
    // Levels count from 0, so a keymap with 2 keysyms per keycode has levels 0 and 1, and level 2
    // gives 0, the same as an empty entry.
    if (!reply || reply->keysyms_per_keycode <= level) return 0;
    return xcb_get_keyboard_mapping_keysyms(reply.get())[level];
}

void X11InputProbe::take(xcb_generic_event_t* event) {
    // The top bit only marks events sent by another client with SendEvent; masking it off lets
    // those count like the server's own.
    switch (event->response_type & 0x7f) {
        case XCB_KEY_PRESS:
        case XCB_KEY_RELEASE: {
            // Press and release events share one layout, so this cast serves both cases; the same
            // holds for buttons below.
            const auto* k = reinterpret_cast<xcb_key_press_event_t*>(event);
            xcb_keysym_t keysym = keysymAt(k->detail, (k->state & XCB_MOD_MASK_SHIFT) ? 1 : 0);
            // A key without a shifted entry keeps its plain keysym while shift is held.
            if (keysym == 0) keysym = keysymAt(k->detail, 0);
            keys_.push_back({(event->response_type & 0x7f) == XCB_KEY_PRESS, k->detail, k->state, keysym});
            break;
        }
        case XCB_BUTTON_PRESS:
        case XCB_BUTTON_RELEASE: {
            const auto* b = reinterpret_cast<xcb_button_press_event_t*>(event);
            buttons_.push_back({(event->response_type & 0x7f) == XCB_BUTTON_PRESS, b->detail, b->root_x, b->root_y});
            break;
        }
        default: break;
    }
}

// Takes in all waiting events before it tests `ready`, so the condition sees a whole batch and is
// tested at least once, even with a limit of zero. Returns false when the time runs out; what was
// recorded stays.
bool X11InputProbe::waitUntil(const std::function<bool(X11InputProbe&)>& ready,
                              std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        while (xcb_generic_event_t* e = xcb_poll_for_event(connection_)) {
            take(e);
            std::free(e);
        }
        if (ready(*this)) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void X11InputProbe::clear() {
    // A condition that holds at once makes this a single pass without sleeping: events already
    // waiting are read so that they go with the lists. Events that arrive later are still
    // recorded.
    waitUntil([](X11InputProbe&) { return true; });
    keys_.clear();
    buttons_.clear();
}

std::vector<X11InputProbe::Key> X11InputProbe::presses() const {
    std::vector<Key> presses;
    for (const Key& k : keys_)
        if (k.press) presses.push_back(k);
    return presses;
}

std::vector<std::uint8_t> X11InputProbe::keysDown() {
    std::vector<std::uint8_t> down;
    auto reply = platform::ownReply(xcb_query_keymap_reply(connection_, xcb_query_keymap(connection_), nullptr));
    if (!reply) return down;
    for (int k = 0; k < 256; ++k)
        if ((reply->keys[k / 8] >> (k % 8)) & 1) down.push_back(static_cast<std::uint8_t>(k));
    return down;
}

std::pair<int, int> X11InputProbe::pointer() {
    auto reply = platform::ownReply(xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_), nullptr));
    // Without a reply the result is -1, -1, which lies outside the root window.
    return reply ? std::pair{static_cast<int>(reply->root_x), static_cast<int>(reply->root_y)} : std::pair{-1, -1};
}

std::uint16_t X11InputProbe::pointerMask() {
    auto reply = platform::ownReply(xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_), nullptr));
    return reply ? reply->mask : 0;
}

void X11InputProbe::warpPointer(int x, int y) {
    // With no source window the move is unconditional, and x and y count from the root's corner.
    xcb_warp_pointer(connection_, XCB_NONE, root_, 0, 0, 0, 0, static_cast<std::int16_t>(x),
                     static_cast<std::int16_t>(y));
    platform::ownReply(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

std::vector<xcb_keysym_t> X11InputProbe::keymap() {
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    // Both ends of the keycode range are included, hence the + 1: keycodes 8 to 255 make 248.
    auto reply = platform::ownReply(xcb_get_keyboard_mapping_reply(
        connection_,
        xcb_get_keyboard_mapping(connection_, setup->min_keycode,
                                 static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1)),
        nullptr));
    if (!reply) return {};
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
    // One flat list: all keysyms of the lowest keycode, then those of the next, each with the same
    // number of levels.
    return {syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply.get())};
}

}  // namespace orvo::test
