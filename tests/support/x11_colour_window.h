#pragma once
// A real X client for capture checks: an override-redirect window of its own at a place on
// the root (no window manager needed) that it fills with one colour on command, each fill
// done in the server when the call returns. Also moves the pointer, reads the cursor and
// names a monitor's display number.
#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace orvo::test {

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

class X11ColourWindow {
public:
    // Maps the window and waits until it is shown; throws when the display cannot be opened.
    X11ColourWindow(const std::string& display, int x, int y, int width, int height);
    ~X11ColourWindow();
    X11ColourWindow(const X11ColourWindow&) = delete;
    X11ColourWindow& operator=(const X11ColourWindow&) = delete;

    // Fills the whole window and waits until the server has drawn it.
    void fill(Rgb colour);
    // Only sends the fill; sync() waits for all sent.
    void fillNow(Rgb colour);
    void sync();

    void warpPointer(int x, int y);

    struct Cursor {
        int x = 0, y = 0, xhot = 0, yhot = 0, width = 0, height = 0;
        std::vector<std::uint32_t> pixels;  // premultiplied ARGB
    };
    Cursor cursor();

    // Holds every other client's requests until ungrabServer (or this client's end).
    void grabServer();
    void ungrabServer();

    // Ends the connection of the first other client that holds a resource of this type
    // ("DamageExt", ...), as xkill would; false when none does.
    bool killClientHolding(const std::string& resourceType);

    // The display number of the RandR monitor with this name: its name atom.
    std::uint32_t monitorID(const std::string& name);

private:
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_window_t window_ = 0;
    xcb_gcontext_t gc_ = 0;
    std::uint16_t width_ = 0, height_ = 0;
    std::uint32_t masks_[3] = {0xff0000, 0xff00, 0xff};
};

}  // namespace orvo::test
