/*
 * Keeps one X connection with one window and one graphics context, and uses it to paint known
 * colours, move the pointer, read the cursor and disturb other clients. Requests are only queued
 * until something flushes them, so most methods end in sync(), a round trip that proves the server
 * has handled everything sent before. fillNow() leaves that step to the caller. The constructor
 * records the root visual's colour masks, which each later fill uses to build its pixel value.
 */
#include "support/x11_colour_window.h"

#include <xcb/res.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "platform/linux/x11_connection.h"
#include "support/x11_client.h"

namespace orvo::test {

X11ColourWindow::X11ColourWindow(const std::string& display, int x, int y, int width, int height)
    : width_(std::uint16_t(width)), height_(std::uint16_t(height)) {
    connection_ = connectClient(display);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    root_ = screen->root;
    // The pixel of a colour as the root visual lays it out (16, 24 or 30 bits).
    for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d))
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
            if (v.data->visual_id == screen->root_visual) {
                masks_[0] = v.data->red_mask;
                masks_[1] = v.data->green_mask;
                masks_[2] = v.data->blue_mask;
            }
    window_ = xcb_generate_id(connection_);
    // The values must stand in the order of their mask bits: background, override-redirect, event
    // mask. Structure events are needed because waitUntilMapped looks for the map notification.
    const std::uint32_t values[] = {screen->black_pixel, 1, XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, root_, std::int16_t(x), std::int16_t(y), width_,
                      height_, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    gc_ = xcb_generate_id(connection_);
    xcb_create_gc(connection_, gc_, window_, 0, nullptr);
    xcb_map_window(connection_, window_);
    // waitUntilMapped only polls and sends nothing itself; without this flush the requests could
    // stay in the buffer until its limit passes.
    xcb_flush(connection_);
    waitUntilMapped(connection_, "the colour window");
    // A client has to agree on an XFixes version before it uses the extension's other requests,
    // here the cursor image.
    auto version = platform::ownReply(xcb_xfixes_query_version_reply(connection_, xcb_xfixes_query_version(connection_, 5, 0), nullptr));
}

// Closing the connection also makes the server free the window and the graphics context, and
// release a server grab still held.
X11ColourWindow::~X11ColourWindow() { xcb_disconnect(connection_); }

void X11ColourWindow::fillNow(Rgb colour) {
    std::uint32_t pixel = 0;
    const std::uint8_t channels[3] = {colour.r, colour.g, colour.b};
    for (int i = 0; i < 3; ++i) {
        const std::uint32_t mask = masks_[i];
        // Counting the trailing zeros of 0 is undefined, so an empty mask is skipped.
        if (!mask) continue;
        const int shift = __builtin_ctz(mask);
        const std::uint32_t top = mask >> shift;
        // Scales 0 to 255 onto the width of the mask, with 127 added to round to the nearest step.
        // For the mask 0xf800, shift is 11 and top is 31, so 128 becomes (3968 + 127) / 255 = 16,
        // placed as 0x8000; 255 becomes 31, the full mask.
        pixel |= ((channels[i] * top + 127) / 255) << shift;
    }
    xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &pixel);
    const xcb_rectangle_t all{0, 0, width_, height_};
    xcb_poly_fill_rectangle(connection_, window_, gc_, 1, &all);
}

// The server handles one client's requests in order, so the answer to this cheap query arrives
// after all earlier ones are done. The focus itself is not used.
void X11ColourWindow::sync() {
    platform::ownReply(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

void X11ColourWindow::fill(Rgb colour) {
    fillNow(colour);
    sync();
}

void X11ColourWindow::warpPointer(int x, int y) {
    xcb_warp_pointer(connection_, XCB_NONE, root_, 0, 0, 0, 0, std::int16_t(x), std::int16_t(y));
    sync();
}

X11ColourWindow::Cursor X11ColourWindow::cursor() {
    auto image = platform::ownReply(xcb_xfixes_get_cursor_image_reply(connection_, xcb_xfixes_get_cursor_image(connection_), nullptr));
    if (!image) throw std::runtime_error("no cursor image");
    Cursor c{image->x, image->y, image->xhot, image->yhot, image->width, image->height, {}};
    const std::uint32_t* p = xcb_xfixes_get_cursor_image_cursor_image(image.get());
    // The pixels lie in the reply's memory, so they are copied out before the reply goes: a 24 x
    // 24 cursor gives 576 values.
    c.pixels.assign(p, p + std::size_t(image->width) * image->height);
    return c;
}

void X11ColourWindow::grabServer() {
    xcb_grab_server(connection_);
    // The grab is in force when the call returns, not merely queued.
    sync();
}

void X11ColourWindow::ungrabServer() {
    xcb_ungrab_server(connection_);
    // Waiting here also pushes the release out of the buffer, so other clients do not stay
    // blocked.
    sync();
}

bool X11ColourWindow::killClientHolding(const std::string& resourceType) {
    auto version = platform::ownReply(xcb_res_query_version_reply(connection_, xcb_res_query_version(connection_, 1, 2), nullptr));
    if (!version) return false;
    // The server names a resource type with an atom only once asked: made here if need be.
    auto atom = platform::ownReply(xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, std::uint16_t(resourceType.size()), resourceType.data()), nullptr));
    if (!atom || !atom->atom) return false;
    auto clients = platform::ownReply(xcb_res_query_clients_reply(connection_, xcb_res_query_clients(connection_), nullptr));
    if (!clients) return false;
    const std::uint32_t own = xcb_get_setup(connection_)->resource_id_base;
    for (auto it = xcb_res_query_clients_clients_iterator(clients.get()); it.rem; xcb_res_client_next(&it)) {
        const std::uint32_t base = it.data->resource_base;
        // Killing its own entry would end this very connection.
        if (base == own) continue;
        auto held = platform::ownReply(xcb_res_query_client_resources_reply(
            connection_, xcb_res_query_client_resources(connection_, base), nullptr));
        if (!held) continue;
        for (auto t = xcb_res_query_client_resources_types_iterator(held.get()); t.rem; xcb_res_type_next(&t))
            if (t.data->resource_type == atom->atom && t.data->count > 0) {
                // Any id from a client's range names that client, so its base is enough. Only the
                // first match is ended, and sync() lets the server process the kill before true is
                // returned.
                xcb_kill_client(connection_, base);
                sync();
                return true;
            }
    }
    return false;
}

// Asks for the atom only if it already exists, unlike the lookup in killClientHolding, so an
// unknown name gives 0 and creates nothing. A missing reply gives 0 as well.
std::uint32_t X11ColourWindow::monitorID(const std::string& name) {
    auto reply = platform::ownReply(xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 1, std::uint16_t(name.size()), name.data()), nullptr));
    return reply ? reply->atom : 0;
}

}  // namespace orvo::test
