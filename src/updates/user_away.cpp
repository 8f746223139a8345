/*
 * Measures how long the X server has seen no input and combines that with the screen lock into one
 * answer, away or present. Whatever keeps the idle time from being read gives nullopt, which the
 * probe takes as present.
 */
#include "updates/user_away.h"

#include <cstdlib>
#include <memory>

#include <xcb/screensaver.h>
#include <xcb/xcb.h>

namespace orvo {

std::optional<std::chrono::milliseconds> x11IdleTime(const std::string& display) {
    const char* name = display.empty() ? nullptr : display.c_str();
    if (!name && !std::getenv("DISPLAY")) return std::nullopt;
    int screenNumber = 0;
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> c(xcb_connect(name, &screenNumber), &xcb_disconnect);
    // xcb_connect returns a connection object even on failure, so the error is asked for here and
    // the object is still released by its deleter.
    if (xcb_connection_has_error(c.get())) return std::nullopt;
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c.get(), &xcb_screensaver_id);
    if (!ext || !ext->present) return std::nullopt;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
    // Walks to the screen the display name selected, since the query needs that screen's root
    // window.
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return std::nullopt;
    auto cookie = xcb_screensaver_query_info(c.get(), it.data->root);
    std::unique_ptr<xcb_screensaver_query_info_reply_t, decltype(&std::free)> reply(
        xcb_screensaver_query_info_reply(c.get(), cookie, nullptr), &std::free);
    if (!reply) return std::nullopt;
    return std::chrono::milliseconds(reply->ms_since_user_input);
}

bool UserAwayProbe::operator()() const {
    if (screenLocked && screenLocked()) return true;
    auto idle = idleTime ? idleTime() : std::nullopt;
    // With the default limit, 600000 ms is away and 599999 ms is not.
    return idle && *idle >= limit;
}

}  // namespace orvo
