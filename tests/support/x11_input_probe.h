#pragma once
// A real X client for input checks: a window of its own on the display that records the
// keys and buttons the server delivers to it, each key with the keysym the server's keymap
// gives it when it arrives (the second level with shift held), as a client looks it up.
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace orvo::test {

class X11InputProbe {
public:
    struct Key {
        bool press = false;
        std::uint8_t keycode = 0;
        std::uint16_t state = 0;  // modifiers and buttons held as the key arrived
        std::uint32_t keysym = 0;
    };
    struct Button {
        bool press = false;
        std::uint8_t button = 0;
        std::int16_t rootX = 0, rootY = 0;
    };

    // Maps the window at this place on the root (no window manager needed) and waits until
    // it is shown; throws when the display cannot be opened.
    X11InputProbe(const std::string& display, int x, int y, int width, int height);
    ~X11InputProbe();
    X11InputProbe(const X11InputProbe&) = delete;
    X11InputProbe& operator=(const X11InputProbe&) = delete;

    // Gives the window the keyboard focus.
    void focus();
    // Reads what arrives until `ready` holds for it, within the limit.
    bool waitUntil(const std::function<bool(X11InputProbe&)>& ready,
                   std::chrono::milliseconds limit = std::chrono::seconds(10));
    void clear();

    const std::vector<Key>& keys() const { return keys_; }
    std::vector<Key> presses() const;
    const std::vector<Button>& buttons() const { return buttons_; }

    // The keys the server now holds down, by keycode.
    std::vector<std::uint8_t> keysDown();
    // The pointer on the root window, and the buttons and modifiers held.
    std::pair<int, int> pointer();
    std::uint16_t pointerMask();
    void warpPointer(int x, int y);
    // The server's whole core keyboard mapping.
    std::vector<xcb_keysym_t> keymap();
    // The keysym the server's keymap gives now at this keycode and level.
    xcb_keysym_t keysymAt(std::uint8_t keycode, int level);

private:
    void take(xcb_generic_event_t* event);

    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_window_t window_ = 0;
    std::vector<Key> keys_;
    std::vector<Button> buttons_;
};

}  // namespace orvo::test
