#pragma once
// What the tablet's keys and text mean on the desktop: USB HID keyboard usages (page 7) as
// Linux input key codes, text as keysyms, media keys as their XF86 keysyms.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "protocol/wire/input_event.h"

namespace orvo {

namespace KeyMap {

// The Linux key code of a usage; nothing for a usage without a key (0-3, 70-72, 101-102,
// 112-126, 130-134, 136, 138-143, 146-223 and above 231).
std::optional<std::uint16_t> code(std::uint16_t usage);
// Every usage with a key, in increasing order, with its code.
const std::vector<std::pair<std::uint16_t, std::uint16_t>>& table();

// The key codes of the left-hand modifier keys that stand for the flags shift, control,
// option (Alt, Mod1) and command (Super), in the order they are pressed.
struct ModifierKey {
    KeyModifiers flag;
    std::uint16_t code;
};
const std::vector<ModifierKey>& modifierKeys();
// Whether the code is one of the eight modifier keys, left or right.
bool isModifierCode(std::uint16_t code);
// The flag a modifier key's code stands for (empty for any other code).
KeyModifiers flagOf(std::uint16_t code);

// The keysyms that type the text, one per character: line feed, carriage return and the
// pair of both are Return; backspace, tab, escape and delete are their keys; other control
// characters and bytes that are not UTF-8 are dropped; Latin-1 characters are their own
// keysym, the rest 0x1000000 + the code point.
std::vector<std::uint32_t> textKeysyms(std::string_view utf8);
std::uint32_t mediaKeysym(MediaKey key);

}  // namespace KeyMap

}  // namespace orvo
