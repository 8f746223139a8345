/*
 * Expands a key shortcut into the key events that type it, releasing modifiers in the reverse of
 * the order they were pressed.
 */
#include "protocol/wire/input_event.h"

namespace orvo {

std::vector<InputEvent> KeyShortcut::events() const {
    struct ModifierKey {
        KeyModifiers flag;
        std::uint16_t usage;
    };
    // Left-hand keys, in the order a person presses them.
    static constexpr ModifierKey order[] = {
        {KeyModifiers::control, 0xE0},
        {KeyModifiers::option, 0xE2},
        {KeyModifiers::shift, 0xE1},
        {KeyModifiers::command, 0xE3},
    };

    std::vector<ModifierKey> pressed;
    for (const ModifierKey& m : order)
        if (modifiers.contains(m.flag) && m.usage != usage) pressed.push_back(m);

    std::vector<InputEvent> events;
    events.reserve(2 + 2 * pressed.size());
    // Tracks the flags down at each step. Shift and command give six events: shift down, command
    // down with both flags, main key down and up, command up with shift left, shift up with none.
    KeyModifiers held;
    for (const ModifierKey& m : pressed) {
        held.insert(m.flag);
        events.push_back(InputEvent::key(m.usage, true, held));
    }
    events.push_back(InputEvent::key(usage, true, modifiers));
    events.push_back(InputEvent::key(usage, false, modifiers));
    for (auto m = pressed.rbegin(); m != pressed.rend(); ++m) {
        // Removed first, so a key's release no longer carries its own flag.
        held.remove(m->flag);
        events.push_back(InputEvent::key(m->usage, false, held));
    }
    return events;
}

}  // namespace orvo
