#pragma once
// Synthetic pointer and keyboard input for the desktop. Positions are global points (origin
// at the top left of the main display, y growing downward); buttons are numbered as the
// desktop numbers them; keys are Linux input key codes; text is keysyms. Calls may come
// from any thread; each one is whole before the next begins.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace orvo::platform {

struct DesktopPoint {
    double x = 0;
    double y = 0;
    friend bool operator==(const DesktopPoint&, const DesktopPoint&) = default;
};

// 1 left, 2 middle, 3 right, 4 and 5 the wheel up and down, 6 and 7 left and right.
using DesktopButton = std::uint8_t;

// What one call of InputSink::type did.
struct Typed {
    // How many of the keysyms, from the front, are done (typed, or dropped when no key could
    // carry them); the rest is for a later call.
    std::size_t count = 0;
    // A spare key was remapped: restoreKeymap() is due once the desktop has taken the keys.
    bool usedSpare = false;
    // With keysyms left: the rest needs a spare key that clients may still be looking up,
    // so the next call should come no sooner than this.
    std::chrono::steady_clock::time_point resumeAt{};
};

class InputSink {
public:
    virtual ~InputSink() = default;

    virtual void movePointer(DesktopPoint to) = 0;
    virtual void button(DesktopButton button, bool isDown) = 0;
    virtual void key(std::uint16_t code, bool isDown) = 0;
    // Presses and releases a key for each keysym in turn, with the held modifiers and caps
    // lock let go for the duration. A keysym that no key carries is put on a spare key.
    // Never waits: it stops where the next keysym needs a spare key that is not free yet and
    // says how far it got and when to go on.
    virtual Typed type(std::span<const std::uint32_t> keysyms) = 0;
    // Gives the spare keys their empty mapping back.
    virtual void restoreKeymap() = 0;
    // Where the pointer is; nothing when it cannot be read.
    virtual std::optional<DesktopPoint> pointerPosition() = 0;
};

}  // namespace orvo::platform
