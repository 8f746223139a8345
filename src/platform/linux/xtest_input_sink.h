#pragma once
// Synthetic input through the XTEST extension on the shared X connection. Motion is
// absolute on the root window (global points plus the main monitor's origin); keys are the
// evdev key codes + 8, as the server's keymap is checked to be at start; text goes through
// the keys that carry each keysym, or a spare empty key remapped for it and emptied again
// by restoreKeymap().
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/display_list.h"
#include "platform/input_sink.h"
#include "platform/linux/x11_connection.h"

namespace orvo::platform {

struct XTestInputSinkTimings {
    // A spare key is remapped again no sooner than this after it was typed, so that clients
    // have looked its character up: a long text of characters without keys pauses each time
    // it has used every spare key (type() returns, and its caller goes on later).
    std::chrono::milliseconds spareReuse{150};
};

class XTestInputSink final : public InputSink {
public:
    // A null connection, or a server without XTEST, replays nothing.
    XTestInputSink(std::shared_ptr<X11Connection> connection, std::shared_ptr<DisplayList> displays,
                   XTestInputSinkTimings timings = {});
    // Empties every spare key still remapped.
    ~XTestInputSink() override;

    void movePointer(DesktopPoint to) override;
    void button(DesktopButton button, bool isDown) override;
    void key(std::uint16_t code, bool isDown) override;
    Typed type(std::span<const std::uint32_t> keysyms) override;
    void restoreKeymap() override;
    std::optional<DesktopPoint> pointerPosition() override;

private:
    struct Origin;
    void fake(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0);
    void restoreLocked();
    std::optional<xcb_keycode_t> leastRecentSpare(const std::vector<xcb_keycode_t>& spares,
                                                  const std::vector<xcb_keycode_t>& taken) const;

    std::shared_ptr<X11Connection> connection_;
    std::shared_ptr<Origin> origin_;
    Subscription displaysChanged_;
    bool usable_ = false;

    std::mutex mutex_;  // one call at a time: typing reads and changes the server's keymap
    XTestInputSinkTimings timings_;
    // Spare keys now carrying a character, with the time each was last typed.
    std::map<std::uint8_t, std::chrono::steady_clock::time_point> remapped_;
};

}  // namespace orvo::platform
