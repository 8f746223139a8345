#pragma once
// The stand-in (substitute) display, made when no physical display is online so that
// the desktop still has a screen to show. Main executor.
#include <asio/awaitable.hpp>

namespace orvo {

class StandInDisplay {
public:
    virtual ~StandInDisplay() = default;

    // With no online display but the program's own virtual ones, or when `always` is
    // set: makes the stand-in unless it exists (1512 x 982 points, as the main display
    // unless `always`); failures are logged and leave no display. Otherwise: remove().
    virtual asio::awaitable<void> update(bool always) = 0;
    // Drops the stand-in when it exists ("Removed the stand-in display").
    virtual void remove() = 0;
};

}  // namespace orvo
